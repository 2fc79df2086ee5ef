#!/usr/bin/env bash
# While a capture session runs (started from the development page), speaks one sentence into
# the microphone and another onto the speakers, so that the page shows both speakers
# transcribed. Uses the sound server of PULSE_SERVER (the one scripts/run started, or the
# desktop's own).
#
#   dev/demo.sh ["interviewer sentence" ["candidate sentence"]]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mic_text=${1:-"Tell me about a project you are proud of."}
speaker_text=${2:-"I have five years of experience."}

for tool in espeak-ng sox paplay pactl; do
  command -v "$tool" >/dev/null || { echo "demo: $tool is missing; run scripts/install-deps" >&2; exit 1; }
done
if ! pactl info >/dev/null 2>&1; then
  echo "demo: no sound server answers; start the stack with scripts/run first" \
       "(it prints the PULSE_SERVER to use)" >&2
  exit 1
fi

echo "demo: interviewer (microphone): $mic_text"
/usr/bin/python3 "$here/speak.py" mic "$mic_text" >/dev/null
echo "demo: candidate (speakers): $speaker_text"
/usr/bin/python3 "$here/speak.py" speakers "$speaker_text" >/dev/null
echo "demo: done; the page shows both under Live transcripts"
