#!/usr/bin/env bash
# Fails when the manual page and "vmpilot --help" disagree: every option the
# help lists must be in the page and every option of the page in the help,
# the page's version must be the program's, and groff (where installed) must
# format the page without a warning.
#
# Usage: tests/docs/man_page_sync.sh VMPILOT MAN_PAGE
set -euo pipefail
vmpilot="${1:?usage: man_page_sync.sh VMPILOT MAN_PAGE}"
page="${2:?usage: man_page_sync.sh VMPILOT MAN_PAGE}"

# Options as written in running text: "-h", "--check-host", "--trickle";
# a leading "-" before a digit (a status such as -126) is none.
options() {
    grep -oE -- '(^|[^A-Za-z0-9_-])--?[a-z][a-z0-9_-]*' | sed -E 's/^[^-]*//' | sort -u
}

help_text="$("$vmpilot" --help)"
# In the page "\-" is a hyphen; comment lines are not the page's text.
page_text="$(grep -v '^\.\\"' "$page" | sed 's/\\-/-/g; s/\\f[BIRP]//g')"
help_options="$(options <<<"$help_text")"
page_options="$(options <<<"$page_text")"
status=0
if [[ -z "$help_options" ]]; then
    echo "vmpilot --help lists no option"
    exit 1
fi
missing="$(comm -23 <(echo "$help_options") <(echo "$page_options"))"
extra="$(comm -13 <(echo "$help_options") <(echo "$page_options"))"
if [[ -n "$missing" ]]; then
    echo "options of vmpilot --help that $page does not describe: $(tr "\n" " " <<<"$missing")"
    status=1
fi
if [[ -n "$extra" ]]; then
    echo "options in $page that vmpilot --help does not list: $(tr "\n" " " <<<"$extra")"
    status=1
fi

version="$("$vmpilot" --version | awk '{ print $2 }')"
if ! grep -qE "^\.TH VMPILOT 1 .*\"vmpilot $version\"" "$page"; then
    echo "$page: its .TH line does not name vmpilot $version (the version of $vmpilot)"
    status=1
fi

if command -v groff >/dev/null; then
    warnings="$(groff -man -ww -z "$page" 2>&1 || true)"
    if [[ -n "$warnings" ]]; then
        echo "groff formats $page with warnings:"
        echo "$warnings"
        status=1
    fi
fi
[[ $status -ne 0 ]] || echo "$page lists the options of vmpilot --help: $(tr "\n" " " <<<"$help_options")"
exit $status
