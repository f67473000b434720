"""Checks the order of a Windows run's file calls, from Wine's relay trace
(WINEDEBUG=+relay, RelayInclude set to the calls below): a file written to
is flushed (FlushFileBuffers) before it is renamed (MoveFileExW) and before
its handle is closed, and every rename replaces in one step and is written
through (MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH), so that the new
name is on the disk when the call returns. A rewrite's temporary file (one
beside a game file, not in the backup folder) is made with the security of
the file it replaces (CreateFileW's security attributes): MIN_SECURED of them
at least. Only paths below GAME are looked at.
Usage: relay_order.py TRACE GAME MIN_RENAMES MIN_FLUSHED [MIN_SECURED]
"""
import re
import sys

from trace_report import report

MOVEFILE_REPLACE_EXISTING, MOVEFILE_WRITE_THROUGH = 0x1, 0x8
CALL = re.compile(r'^([0-9a-f]+):Call KERNEL32\.(\w+)\((.*)\) ret=')
RET = re.compile(r'^([0-9a-f]+):Ret  KERNEL32\.CreateFileW\(\) retval=([0-9a-f]+)')
TEXT = re.compile(r'L"((?:[^"\\]|\\.)*)"')


def main(trace, game, min_renames, min_flushed, min_secured=0):
    game = game.replace('/', '\\').lower()
    opening, handles, dirty, synced, written, problems = {}, {}, {}, {}, {}, []
    renames = flushed = secured = 0

    def mine(path):
        return game in path.replace('\\\\', '\\').lower()

    for i, line in enumerate(open(trace, encoding='utf-8', errors='replace')):
        ret = RET.match(line)
        if ret:
            path = opening.pop(ret.group(1), None)
            if path and ret.group(2) != 'ffffffff':
                handles[ret.group(2)] = path
            continue
        m = CALL.match(line)
        if not m:
            continue
        thread, name, args = m.groups()
        first = args.split(',')[0]
        if name == 'CreateFileW':
            path = TEXT.search(args)
            if path and mine(path.group(1)):
                opening[thread] = path.group(1)
                name = path.group(1).replace('\\\\', '\\')
                if '~kolvex partial copy' in name.lower() and 'kolvex mod backup' not in name.lower():
                    if int(args.split(',')[3], 16) == 0:
                        problems.append(f'line {i + 1}: {name} made for a rewrite without the security of its file')
                    else:
                        secured += 1
        elif name in ('WriteFile', 'SetEndOfFile') and first in handles:
            dirty[handles[first]] = written[handles[first]] = i
        elif name == 'FlushFileBuffers' and first in handles:
            synced[handles[first]] = i
            flushed += 1
        elif name == 'CloseHandle' and first in handles:
            path = handles.pop(first)
            if path in dirty and synced.get(path, -1) < dirty[path]:
                problems.append(f'line {i + 1}: {path} closed without a flush after its last write')
            dirty.pop(path, None)
        elif name == 'MoveFileExW':
            paths = TEXT.findall(args)
            if len(paths) >= 2 and mine(paths[0]):
                renames += 1
                flags = int(args.rsplit(',', 1)[1], 16)
                wanted = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH
                if flags & wanted != wanted:
                    problems.append(f'line {i + 1}: {paths[0]} renamed with flags {flags:#x}, '
                                    'without replacing in one step and writing through')
                if synced.get(paths[0], -1) < written.get(paths[0], 0):
                    problems.append(f'line {i + 1}: {paths[0]} renamed without a flush after its last write')
    if secured < min_secured:
        problems.append(f'{secured} rewrites made with their file\'s security, want {min_secured} at least')
    return report(trace, problems, renames, min_renames, flushed, 'flushes', min_flushed)


if __name__ == '__main__':
    sys.exit(main(sys.argv[1], sys.argv[2], *map(int, sys.argv[3:])))
