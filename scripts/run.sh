#!/usr/bin/env bash
# Prepares a demo base folder and starts the server on it with the file card.
set -euo pipefail
build=${1:-build}
demo=${DEMO_DIR:-$PWD/demo}
port=${PORT:-15536}

mkdir -p "$demo/DB/Users" "$demo/Transponders"

if [ ! -f "$demo/DB/satellites.cfg" ]; then
  printf '[File00000000]\r\n;!192,kl,S0\r\n' > "$demo/DB/satellites.cfg"
fi
if [ ! -f "$demo/Transponders/0192.ini" ]; then
  printf '[SATTYPE]\r\n1=0192\r\n2=Astra 1KR/1L/1M/1N (demo)\r\n[DVB]\r\n0=3\r\n1=11954,H,27500,34\r\n2=12188,H,27500,34\r\n3=12603,V,22000,56\r\n' \
    > "$demo/Transponders/0192.ini"
fi
if [ ! -f "$demo/sf2.ts" ]; then
  echo "Making the demo stream $demo/sf2.ts with ffmpeg..."
  ffmpeg -nostdin -v error -y \
    -f lavfi -i "testsrc=size=640x360:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=48000" \
    -f lavfi -i "smptebars=size=640x360:rate=25" -f lavfi -i "sine=frequency=660:sample_rate=48000" \
    -t 20 -map 0:v -map 1:a -map 2:v -map 3:a \
    -c:v mpeg2video -b:v 2M -c:a mp2 -b:a 128k \
    -metadata:s:a:0 language=deu -metadata:s:a:1 language=eng \
    -program title=Demo1:program_num=101:st=0:st=1 -program title=Demo2:program_num=102:st=2:st=3 \
    -metadata:p:0 service_name="Quelm Demo One" -metadata:p:0 service_provider=Quelm \
    -metadata:p:1 service_name="Quelm Demo Two" -metadata:p:1 service_provider=Quelm \
    -f mpegts "$demo/sf2.ts"
fi

echo "Starting $build/quelm_server on TCP port $port with the demo folder $demo (log: $demo/quelm.log)."
exec "$build/quelm_server" "force-file,log,port=$port,basepath=$demo"
