#!/bin/sh
# A stand-in for ffmpeg in the runner's tests (a test copies it as "ffmpeg" to
# the front of PATH). It writes its arguments, one a line, to
# $ZARVELO_FFMPEG_ARGS, the size of what came on its standard input to
# $ZARVELO_FFMPEG_ENTRADA, and then does what $ZARVELO_FFMPEG_FALSO says.
# Arguments of every run also go to $ZARVELO_FFMPEG_ARGS.todos in "real".
[ -n "$ZARVELO_FFMPEG_ARGS" ] && printf '%s\n' "$@" > "$ZARVELO_FFMPEG_ARGS"
# "real" hands everything to $ZARVELO_FFMPEG_REAL (Debian's ffmpeg) in this
# same process, after writing its environment to $ZARVELO_FFMPEG_AMBIENTE.
# Ends before reading its input, as an ffmpeg that gave up on it.
# "portao" waits until the file $ZARVELO_FFMPEG_PORTAO exists and then does as
# "real": a camera that gives no frame until the test says so.
case "$ZARVELO_FFMPEG_FALSO" in
  portao)
    while [ ! -e "$ZARVELO_FFMPEG_PORTAO" ]; do sleep 0.05; done
    exec "$ZARVELO_FFMPEG_REAL" "$@" ;;
  real)
    [ -n "$ZARVELO_FFMPEG_AMBIENTE" ] && tr '\0' '\n' < /proc/$$/environ >> "$ZARVELO_FFMPEG_AMBIENTE"
    [ -n "$ZARVELO_FFMPEG_ARGS" ] && printf '%s\n' "$@" >> "$ZARVELO_FFMPEG_ARGS.todos"
    exec "$ZARVELO_FFMPEG_REAL" "$@" ;;
  calado) exit 1 ;;
  abatido) kill -9 $$ ;;
  frase) echo "pipe:0: Invalid data found when processing input" >&2; exit 1 ;;
esac
n=$(wc -c)
[ -n "$ZARVELO_FFMPEG_ENTRADA" ] && echo "$n" > "$ZARVELO_FFMPEG_ENTRADA"
case "$ZARVELO_FFMPEG_FALSO" in
  jpeg) head -c 200 /dev/zero ;;
  curto) head -c 50 /dev/zero ;;
  vazio) ;;
  401) echo "[rtsp @ 0x55] method DESCRIBE failed: 401 Unauthorized" >&2; exit 1 ;;
  404) echo "rtsps://admin:pw@10.0.0.1/s: Server returned 404 Not Found" >&2; exit 1 ;;
  recusada) echo "[tcp @ 0x55] Connection to tcp://10.0.0.1:8443 failed: Connection refused" >&2; exit 1 ;;
  ultima) printf 'linha um\nRTSPS://admin:pw@10.0.0.1/s: Invalid data found when processing input\n' >&2; exit 1 ;;
  morre) kill -9 $$ ;;
  muito) head -c 300000 /dev/zero | tr '\0' 'x' >&2; head -c 200 /dev/zero ;;
  pendura)
    sleep 60 &
    [ -n "$ZARVELO_FFMPEG_NETO" ] && echo $! > "$ZARVELO_FFMPEG_NETO"
    echo "conectando" >&2
    wait ;;
esac
