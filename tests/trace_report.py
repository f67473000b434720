"""The verdict both trace checks end with: every problem, a summary line, and
a status (1 when anything is wrong)."""


def report(trace, problems, renames, min_renames, counted, noun, least):
    """COUNTED calls of kind NOUN were seen, LEAST wanted."""
    if renames < min_renames:
        problems.append(f'only {renames} renames seen, want at least {min_renames}: is the trace complete?')
    if counted < least:
        problems.append(f'only {counted} {noun} seen, want at least {least}')
    for p in problems:
        print('FAIL:', p)
    print(f'{trace}: {renames} renames, {counted} {noun}, {len(problems)} problems')
    return 1 if problems else 0
