"""Checks that every test docs/design.md names exists under that name, read
from the test sources:
  - `Suite.Test` (TEST, TEST_F, RC_GTEST_PROP) and `Suite.*`;
  - `Instance/Suite.Test/Case` (TEST_P with its INSTANTIATE_TEST_SUITE_P; the
    case must be `*` or a name in that test's file), and `.../Case`, which
    stands for the case of the full name named last before it;
  - `name`, "ok: text": the ctest name from tests/CMakeLists.txt and the line
    that ctest's own script prints when that case passes (an "ok:" text
    belongs to each of the ctest names right before it, or to those of the
    "ok:" text before it; a GoogleTest name, "Tests:" and a heading end such
    a list).
And that the tests stand in one table, "## The rules and their tests", at
the end: every rule of it (a row) names a test, and no GoogleTest name
stands anywhere else in the note; and that the note stays one sitting's
reading (at most 760 lines).
Usage: check_design_note.py DESIGN_NOTE TESTS_FOLDER
"""
import glob
import os
import re
import sys

NAME = r'[A-Za-z][A-Za-z0-9_]*'
# GoogleTest's names here are CamelCase words: a file name (weapon.spr,
# Armada2.EXE) has no capital and lower-case letter after its dot.
TESTNAME = r'[A-Z][A-Za-z0-9]*[a-z][A-Za-z0-9]*'
CITED = re.compile(r'`((?:[A-Z]' + NAME + r'/)?[A-Z]' + NAME + r'\.(?:' + TESTNAME + r'|\*)(?:/[A-Za-z0-9_*]+)?'
                   r'|\.\.\./[A-Za-z0-9_*]+)`')
PLACEHOLDERS = {'Suite.Test', 'Instance/Suite.Test/Case'}
# A ctest name: a lower-case name in backticks with an underscore (where its
# first word starts a ctest name: not copy_file_range), or one that a
# script's "ok:" line follows.
CTEST = re.compile(r'`([a-z][a-z0-9_-]*_[a-z0-9_-]+)`|`([a-z][a-z0-9_-]*)`(?:\s*\([^)]*\))?,\s*"ok:')
OK_TEXT = re.compile(r'"ok: ([^"]*)"')


def sources(tests):
    files = glob.glob(os.path.join(tests, '*.cpp')) + glob.glob(os.path.join(tests, 'model', '*.cpp'))
    plain, param, instances, text_of = set(), {}, {}, {}
    for path in files:
        text = open(path, encoding='utf-8').read()
        for kind, suite, test in re.findall(r'^(TEST|TEST_F|TEST_P|RC_GTEST_PROP|RC_GTEST_FIXTURE_PROP)\(\s*(' + NAME +
                                            r'),\s*(' + NAME + r')', text, re.M):
            if kind == 'TEST_P':
                param[(suite, test)] = path
            else:
                plain.add((suite, test))
        for prefix, suite in re.findall(r'INSTANTIATE_TEST_SUITE_P\(\s*(' + NAME + r'),\s*(' + NAME + r')', text):
            instances.setdefault(suite, set()).add(prefix)
        text_of[path] = text
    return plain, param, instances, text_of


TABLE = '## The rules and their tests'
MOST_LINES = 760


def table_problems(text):
    problems = []
    if text.count('\n') > MOST_LINES:
        problems.append(f'{text.count(chr(10))} lines: more than {MOST_LINES} is no longer a note read in one sitting')
    at = text.find('\n' + TABLE + '\n')
    if at < 0:
        return problems + [f'no section "{TABLE}"']
    before, table = text[:at], text[at + 1:]
    if re.search(r'^## ', table[len(TABLE):], re.M):
        problems.append(f'"{TABLE}" is not the last section')
    rows = [line for line in table.splitlines() if line.startswith('| ') and not line.startswith('| rule ')]
    rows = [row for row in rows if not row.startswith('| ---')]
    if len(rows) < 10:
        problems.append(f'"{TABLE}" has {len(rows)} rules')
    for row in rows:
        cells = [cell.strip() for cell in row.strip('|').split(' | ')]
        if len(cells) != 2 or not (CITED.search(cells[1]) or CTEST.search(cells[1])):
            problems.append(f'the rule "{cells[0][:60]}" names no test')
    for m in CITED.finditer(before):
        if m.group(1) not in PLACEHOLDERS:
            problems.append(f'`{m.group(1)}` is named outside "{TABLE}"')
    return problems


def main(note, tests):
    plain, param, instances, text_of = sources(tests)
    suites = {s for s, _ in plain} | {s for s, _ in param}
    cmake = open(os.path.join(tests, 'CMakeLists.txt')).read()
    ctests = set(re.findall(r'add_test\(NAME (\S+)', cmake))
    first_words = {name.split('_')[0] for name in ctests}
    # What each script ctest prints: its own "ok:" lines and those of the
    # helpers it sources.
    shared = open(os.path.join(tests, 'e2e_lib.sh'), encoding='utf-8').read()
    printed_by = {}
    for name, script in re.findall(r'add_test\(NAME (\S+)\s+COMMAND bash \$\{CMAKE_CURRENT_SOURCE_DIR\}/(\S+\.sh)', cmake):
        body = open(os.path.join(tests, script), encoding='utf-8').read()
        if 'e2e_lib.sh' in body:
            body += shared
        printed_by.setdefault(name, set()).update(re.findall(r'echo "ok: ([^"$]*)', body))
    text = open(note, encoding='utf-8').read()
    flat = re.sub(r'\s*\n\s*', ' ', text)
    problems, checked, last = [], 0, None
    gtests = []  # where the GoogleTest names stand
    for m in CITED.finditer(flat):
        cited = m.group(1)
        gtests.append(m.start())
        if cited in PLACEHOLDERS:
            continue
        checked += 1
        if cited.startswith('.../'):
            if last is None:
                problems.append(f'{cited}: no full name before it')
                continue
            cited = last + cited[3:]
        m = re.fullmatch(r'(?:(' + NAME + r')/)?(' + NAME + r')\.(' + NAME + r'|\*)(?:/([A-Za-z0-9_*]+))?', cited)
        prefix, suite, test, case = m.groups()
        if prefix is None and case is None:
            if test == '*':
                ok = suite in suites
            else:
                ok = (suite, test) in plain
        else:
            paths = [path for (s, t), path in param.items() if s == suite and test in (t, '*')]
            path = paths[0] if paths else None
            ok = path is not None and prefix in instances.get(suite, set())
            if ok and case not in (None, '*'):
                ok = re.search(r'\b' + re.escape(case) + r'\b', text_of[path]) is not None
            if ok and test != '*':
                last = f'{prefix}/{suite}.{test}'
        if not ok:
            problems.append(f'`{cited}` names no test')
    # The ctest names and the "ok:" texts, in the order the note has them.
    mentions = []
    for m in CTEST.finditer(flat):
        named, before_ok = m.groups()
        name = named or before_ok
        if named and named.split('_')[0] not in first_words:
            continue
        checked += 1
        if name not in ctests:
            problems.append(f'`{name}` is no ctest name')
        mentions.append((m.start(), 'ctest', name))
    mentions += [(m.start(), 'ok', m.group(1)) for m in OK_TEXT.finditer(flat)]
    mentions += [(at, 'gtest', None) for at in gtests]
    # A list of tests starts afresh at "Tests:" and at a heading.
    mentions += [(m.start(), 'gtest', None) for m in re.finditer(r'\bTests?:|(?:^| )#+ ', flat)]
    pending, owners = [], []
    for _, kind, what in sorted(mentions, key=lambda mention: mention[0]):
        if kind == 'ctest':
            pending.append(what)
            continue
        if kind == 'gtest':
            pending, owners = [], []
            continue
        if pending:
            owners, pending = pending, []
        if what == '...':
            continue
        checked += 1
        if not owners:
            problems.append(f'"ok: {what}" follows no ctest name')
        for owner in owners:
            if owner not in printed_by:
                problems.append(f'"ok: {what}" is given for `{owner}`, which runs no test script')
            elif what not in printed_by[owner]:
                problems.append(f'"ok: {what}" is not printed by `{owner}`')
    problems += table_problems(text)
    for problem in problems:
        print(f'{note}: {problem}')
    print(f'{checked} names checked, {len(problems)} problems')
    # Fewer than that: the patterns no longer match how the note names tests.
    return 1 if problems or checked < 50 else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1], sys.argv[2]))
