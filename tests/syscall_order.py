"""Checks the order of a run's system calls (strace -f -y) against the rules
that make it survive a power cut:
  - a file is flushed (fsync) after its last write and before it is renamed;
  - a folder is flushed after a rename into it or a new folder in it, before
    the run logs its next line;
  - a target file is flushed (or, when it was replaced by a rename, its
    folder is) before the run logs "Written to" or "Removed from" for it.
Usage: syscall_order.py TRACE MIN_RENAMES MIN_CHECKED_LINES
"""
import os
import re
import sys

from trace_report import report

CALL = re.compile(r'^\d+\s+(\w+)\((.*)\)\s+=\s+(-?\d+)')
FD = re.compile(r'^(\d+)<(.*?)>(?:,|$)')
QUOTED = re.compile(r'"((?:[^"\\]|\\.)*)"')


def fd_path(arg):
    m = FD.match(arg.strip())
    return m.group(2) if m else None


def main(trace, min_renames, min_checked):
    problems, dirty, synced, renamed_into, pending = [], {}, {}, {}, {}
    renames = checked = 0
    for i, line in enumerate(open(trace, encoding='utf-8', errors='replace')):
        m = CALL.match(line)
        if not m or int(m.group(3)) < 0:
            continue
        name, args = m.group(1), m.group(2)
        if name in ('write', 'pwrite64', 'ftruncate'):
            path = fd_path(args)
            if name == 'write' and args.startswith('1<'):
                text = QUOTED.search(args).group(1).replace('\\n', '')
                for folder, at in pending.items():
                    if synced.get(folder, -1) < at:
                        problems.append(f'line {i + 1}: logged "{text}" before {folder} was flushed')
                pending.clear()
                hit = re.match(r'(Written to|Removed from) (.+)$', text)
                if hit:
                    targets = [p for p in set(dirty) | set(renamed_into)
                               if p.endswith('/' + hit.group(2)) and '/Kolvex Mod Backup/' not in p]
                    if not targets:
                        problems.append(f'line {i + 1}: "{text}" but no write to that file was seen')
                    for p in targets:
                        checked += 1
                        if p in dirty and synced.get(p, -1) < dirty[p]:
                            problems.append(f'line {i + 1}: logged "{text}" before {p} was flushed')
                        if p in renamed_into and synced.get(os.path.dirname(p), -1) < renamed_into[p]:
                            problems.append(f'line {i + 1}: logged "{text}" before the rename into {p} was flushed')
            elif path:
                dirty[path] = i
        elif name == 'copy_file_range':
            path = fd_path(args.split(', ', 2)[2])
            if path:
                dirty[path] = i
        elif name in ('fsync', 'fdatasync'):
            path = fd_path(args)
            if path:
                synced[path] = i
        elif name in ('rename', 'renameat', 'renameat2'):
            old, new = QUOTED.findall(args)[:2]
            renames += 1
            if old in dirty and synced.get(old, -1) < dirty[old]:
                problems.append(f'line {i + 1}: {old} renamed before it was flushed')
            dirty.pop(old, None)
            dirty.pop(new, None)
            renamed_into[new] = i
            pending[os.path.dirname(new)] = i
        elif name == 'mkdir':
            pending[os.path.dirname(QUOTED.findall(args)[0])] = i
    for folder, at in pending.items():
        if synced.get(folder, -1) < at:
            problems.append(f'{folder} was never flushed after its last change')
    return report(trace, problems, renames, min_renames, checked, 'logged files checked', min_checked)


if __name__ == '__main__':
    sys.exit(main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3])))
