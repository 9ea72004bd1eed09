#!/bin/sh
# Stands in for the receiver beside the window tests: it never reports READY,
# so the windows keep the state they had before any receiver spoke, and it
# ends on STOP or when its input closes.
while read -r command; do
  [ "$command" = STOP ] && exit 0
done
exit 0
