#!/bin/sh
# Stands in for the receiver beside the window tests: it never reports READY,
# so the windows keep the state they had before any receiver spoke; it
# appends every command to "receiver-input" in the runtime folder and ends
# on STOP or when its input closes.
while read -r command; do
  [ -n "$XDG_RUNTIME_DIR" ] && { echo "$command" >> "$XDG_RUNTIME_DIR/receiver-input"; } 2>/dev/null
  [ "$command" = STOP ] && exit 0
done
exit 0
