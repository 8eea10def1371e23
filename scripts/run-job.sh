#!/usr/bin/env bash
# run-job.sh [INPUT [OUTPUT.hevc [encoder options]]]: the main job. Sets the
# machine up, builds, makes a short test clip when no input is given, encodes
# it to 12-bit HEVC through the vellcore worker and shows what ffprobe says.
#
#   INPUT    a Y4M file (default: a 2 s 640x360 clip from ffmpeg's test source)
#   OUTPUT   where the .hevc goes (default: build/job/out.hevc)
#   options  the encoder's option text (default: "--preset medium")
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
input=${1:-}
output=${2:-$here/build/job/out.hevc}
opts=${3:---preset medium}

"$here/scripts/setup.sh"
"$here/scripts/build.sh" plain >/dev/null
mkdir -p "$(dirname "$output")"

if [ -z "$input" ]; then
  input="$here/build/job/testsrc.y4m"
  mkdir -p "$(dirname "$input")"
  echo "run-job: making a test clip $input" >&2
  ffmpeg -v error -y -f lavfi -i testsrc=size=640x360:rate=25:duration=2 -pix_fmt yuv420p -f yuv4mpegpipe "$input"
fi

bin="$here/build/plain"
"$bin/tools/vellcore-ctl" --worker "$bin/host/vellcore" --opts "$opts" "$input" "$output"

echo "run-job: wrote $output" >&2
ffprobe -v error -select_streams v:0 -count_frames \
  -show_entries stream=codec_name,profile,pix_fmt,width,height,nb_read_frames -of default=nw=1 "$output"
