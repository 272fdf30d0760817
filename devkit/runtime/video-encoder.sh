#!/bin/sh
# Development stand-in for the video encoder of the media runtime: it encodes nothing, and its
# self-test prints the report a working encoder gives for its 64 x 64, 8-frame test clip.
if [ "$#" -eq 1 ] && [ "$1" = "--self-test" ]; then
  printf '%s\n' '{"format":"qor-video-encoder-result","formatVersion":1,"codec":"h264-mediafoundation","container":"mp4","width":64,"height":64,"frames":8,"fps":8,"bytes":4096}'
  exit 0
fi
echo "qor-video-encoder: this development stand-in only runs --self-test" >&2
exit 2
