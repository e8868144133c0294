#!/usr/bin/env bash
# The page driven as a user drives it, in the real program under a virtual
# display: a link typed into the command bar, a browser offer arriving while
# the page is open, the drawer's speed limit, pairing code and folder dialog,
# and the theme across a restart.
#   page_window_test.sh <kelp> [screenshot folder]
set -uo pipefail

. "$(dirname "$0")/lib.sh"
in_display "$@"

kelp=$(realpath "$1")
shots=${2:-}
[ -n "$shots" ] && mkdir -p "$shots"
begin_run
start_openbox

downloading_user "$tmp/user"
head -c 3145728 /dev/urandom >"$tmp/www/typed.bin"
head -c 1048576 /dev/urandom >"$tmp/www/offered.bin"
chmod -R a+rX "$tmp/www"
start_nginx "$tmp" "$tmp/www"

start_kelp "$tmp/kelp.log"
# Every wait below is for what the page shows, with a minute or more to show
# it: under the sanitizers on a loaded machine each step takes seconds.
check "the page paints on its dark background" wait_for 60 painted_on 0B0B0D
window=$(kelp_window)
shot empty

# --- a link typed into the command bar, once a click has focused it; Return runs it.
activate "$window"
click_at "$window" "$at_command_input"
check "a click focuses the command bar" wait_for 60 command_bar_focused
xdotool type --delay 10 "http://127.0.0.1:$nginx_port/typed.bin"
xdotool key --clearmodifiers Return
check "the typed link becomes an item" wait_for 60 state_is 'len(d["items"])' 1
check "which ends completed" wait_for 120 state_is 'd["items"][0]["status"]' completed
check "with the file's bytes" same_file "$HOME/Fetched/typed.bin" "$tmp/www/typed.bin"
# A row of the list, dark while empty, text once shown.
row_lit() {  # row_lit <shot> <area>
  local bright
  bright=$(convert "$tmp/$1.png" -crop "$2" +repage -format '%[fx:maxima.r]' info:)
  awk -v b="$bright" 'BEGIN { exit !(b > 0.6) }'
}
second_row_lit() { row_lit "$1" "$second_row_area"; }
check "the item shows as a row" wait_for 60 eval 'shot one_row && row_lit one_row "$first_row_area"'

# --- a signed browser offer shows as a second row without a reload.
answer=$(offer "http://127.0.0.1:$nginx_port/offered.bin")
check "the signed offer is taken" test "$answer" = '{"id":2}'
check "and completes" wait_for 120 state_is 'd["items"][1]["status"]' completed
check "with the file's bytes" same_file "$HOME/Fetched/offered.bin" "$tmp/www/offered.bin"
# The list's second row, under the first: dark before the offer, text after.
check "the list had one row before the offer" eval '! second_row_lit one_row'
check "the offer shows as a second row in the open page" wait_for 60 eval 'shot two_rows && second_row_lit two_rows'

# The scrim dims the page under the open drawer.
# shellcheck disable=SC2086
drawer_open() { shot now && [ "$(pixel now $at_page)" != 0B0B0D ]; }
open_drawer() {  # focus lands on the drawer's close button
  wait_for 60 eval '! drawer_open' || return 1
  # The drawer's pairing code comes from what the status bar shows.
  wait_for 60 bridge_shown || return 1
  activate "$window"
  click_at "$window" "$at_setup_button"
  wait_for 60 drawer_open
}

# --- the drawer's speed limit goes to the state file once the field is left.
check "the drawer opens" open_drawer
press_tab "$drawer_tabs_to_speed_limit"
xdotool type --delay 10 "10M"
xdotool key --clearmodifiers Tab
check "the speed limit lands in the state file" wait_for 60 state_is 'd["settings"]["speed_limit"]' 10485760
shot drawer
xdotool key --clearmodifiers Escape

# --- "Copy" beside the pairing code puts the code on the clipboard.
check "the drawer opens again" open_drawer
press_tab "$drawer_back_tabs_to_copy" shift
shot copy_focused
xdotool key --clearmodifiers Return
clipboard_is() { [ "$(timeout 5 xclip -o -selection clipboard 2>/dev/null)" = "$1" ]; }
token=$(cat "$KELP_STATE_DIR/bridge-token")
check "the pairing code is a code" test ${#token} -ge 32
check "Copy puts the pairing code on the clipboard" wait_for 60 clipboard_is "$token"
xdotool key --clearmodifiers Escape

# --- "Change" opens the folder dialog; Escape there leaves the folder as it was.
settings_before=$(state 'd["settings"]')
check "the drawer opens for the folder" open_drawer
press_tab "$drawer_tabs_to_change"
xdotool key --clearmodifiers Return
dialog() { dialog_of "$kelp_pid"; }
has_dialog() { [ -n "$(dialog)" ]; }
check "Change opens a folder dialog" wait_for 60 has_dialog
grab root "$tmp/folder_dialog.png" && [ -n "$shots" ] && cp "$tmp/folder_dialog.png" "$shots/"
id=$(dialog)
echo "the dialog: $(xdotool getwindowname "$id" 2>/dev/null) $(xdotool getwindowgeometry "$id" 2>/dev/null | tr '\n' ' ')"
[ -n "$id" ] && activate "$id" && xdotool key --clearmodifiers Escape
check "Escape closes the dialog" wait_for 60 eval '! has_dialog'
check "and the settings are as they were" test "$(state 'd["settings"]')" = "$settings_before"
check "the drawer is still open" drawer_open
activate "$window"
xdotool key --clearmodifiers Escape

# --- the theme chosen in the header is the one the next start paints.
check "the drawer closes" wait_for 60 eval '! drawer_open'
click_at "$window" "$at_theme_switch"
check "the header's switch makes the page light" wait_for 60 painted_on FFFFFF
close_kelp
start_kelp "$tmp/kelp.log"
check "the light theme survives a restart" wait_for 60 painted_on FFFFFF
shot light
close_kelp
check "the program wrote nothing to stderr" test ! -s "$tmp/kelp.log"

finish
