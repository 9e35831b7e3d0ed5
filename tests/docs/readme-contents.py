#!/usr/bin/env python3
"""The README's table of contents lists every section and subsection, each link leading to its
heading, as GitHub names the anchors; every other link into the README leads somewhere too."""
import re
import sys


def anchor(title):
    title = title.strip().lower().replace('`', '')
    title = re.sub(r'[^\w\- ]', '', title)
    return title.replace(' ', '-')


def main(path):
    text = open(path, encoding='utf-8').read()
    headings, in_code = [], False
    for line in text.splitlines():
        if line.startswith('```'):
            in_code = not in_code
        elif not in_code and re.match(r'#{2,3} ', line):
            headings.append(line.split(' ', 1)[1])
    contents = text[:text.index('\n## ')]
    listed = re.findall(r'^\s*- \[([^\]]+)\]\(#([^)]+)\)', contents, re.M)
    anchors = {anchor(h) for h in headings}
    failures = []
    for title in headings:
        if (title.replace('`', ''), anchor(title)) not in {(t.replace('`', ''), a) for t, a in listed}:
            failures.append(f'the contents lack "{title}" (#{anchor(title)})')
    for target in re.findall(r'\]\(#([^)]+)\)', text):
        if target not in anchors:
            failures.append(f'a link leads to #{target}, which no heading makes')
    for failure in failures:
        print('FAIL:', failure, file=sys.stderr)
    if not failures:
        print(f'ok: the contents list all {len(headings)} sections and every link resolves')
    return 1 if failures else 0


sys.exit(main(sys.argv[1]))
