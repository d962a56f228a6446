#!/bin/sh
# Runs the window screenshot test under a virtual X server; exits 77 (skipped) when none can start.
command -v xvfb-run >/dev/null 2>&1 || { echo "xvfb-run not found: skipped"; exit 77; }
out=$(xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$@" 2>&1)
rc=$?
echo "$out"
case "$out" in *"Xvfb failed to start"*) echo "no X server: skipped"; exit 77 ;; esac
exit $rc
