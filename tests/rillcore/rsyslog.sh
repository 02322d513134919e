#!/usr/bin/env bash
# Starts or stops a private rsyslogd for the delivery library's tests.
#   rsyslog.sh start DIR UDP_PORT TCP_PORT   listens on 127.0.0.1, writes DIR/received.txt
#   rsyslog.sh start-tls DIR CERTS PORT      RFC 5425 receivers on PORT..PORT+4 (see below)
#   rsyslog.sh start-relp DIR PORT [CERTS|-] [TCP_PORT]
#                                            RELP (imrelp) on PORT; with CERTS also RELP over TLS
#                                            on PORT+1 (localhost.pem, clients with a certificate
#                                            from the test CA only); with TCP_PORT also plain
#                                            syslog over TCP there; all write DIR/received.txt
#   rsyslog.sh stop DIR                      stops it and waits until it has exited
# Each received message becomes one line of the fields as rsyslog parsed them:
#   facility|severity|app-name|procid|msgid|structured-data|msg
set -euo pipefail
command="$1"
dir="$2"
pidfile="$dir/rsyslog.pid"

stop() {
  [ -f "$pidfile" ] || return 0
  local pid
  pid="$(cat "$pidfile" 2>/dev/null || true)"
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null; then kill -9 "$pid" 2>/dev/null || true; sleep 0.2; fi
  fi
  rm -f "$pidfile"
}

listening() {  # port proto: a listening TCP socket (state 0A) or a bound UDP one, from /proc
  local hex; hex="$(printf '%04X' "$1")"
  if [ "$2" = udp ]; then
    awk -v port=":$hex" '$2 ~ port"$"' /proc/net/udp /proc/net/udp6 2>/dev/null | grep -q .
  else
    awk -v port=":$hex" '$2 ~ port"$" && $4 == "0A"' /proc/net/tcp /proc/net/tcp6 2>/dev/null | grep -q .
  fi
}

# Waits until every PORT/PROTO given (20011/udp, 20012/tcp) is open and rsyslogd reported no
# failure to bind.
await_listening() {
  for _ in $(seq 1 100); do
    local all=1 wanted
    for wanted in "$@"; do listening "${wanted%/*}" "${wanted#*/}" || all=0; done
    if [ "$all" = 1 ] && [ -s "$pidfile" ]; then
      # A port someone else holds looks open too: rsyslogd says when it could not bind.
      if grep -qi 'could not\|cannot\|Address already in use' "$dir/rsyslog.out"; then break; fi
      return 0
    fi
    sleep 0.1
  done
  echo "rsyslogd did not start listening on $*:" >&2
  cat "$dir/rsyslog.out" >&2 || true
  stop
  return 1
}

case "$command" in
  start-tls)
    # GnuTLS receivers, each with a certificate of its own from CERTS (tls_certificates.sh) and
    # its own file DIR/received-<port>.txt:
    #   PORT    localhost.pem          PORT+1  other.pem (other.example)
    #   PORT+2  expired.pem            PORT+3  untrusted.pem (from a CA nobody trusts)
    #   PORT+4  localhost.pem, and only clients with a certificate from the test CA
    certs="$(cd "$3" && pwd)"; base="$4"
    mkdir -p "$dir/work"
    stop
    {
      cat <<CONF
global(workDirectory="$dir/work" maxMessageSize="64k" DefaultNetstreamDriver="gtls"
       DefaultNetstreamDriverCAFile="$certs/ca.pem"
       DefaultNetstreamDriverCertFile="$certs/localhost.pem"
       DefaultNetstreamDriverKeyFile="$certs/localhost.key")
module(load="imtcp" StreamDriver.Name="gtls" StreamDriver.Mode="1" StreamDriver.AuthMode="anon")
template(name="fields" type="string"
         string="%syslogfacility%|%syslogseverity%|%app-name%|%procid%|%msgid%|%structured-data%|%msg%\n")
CONF
      i=0
      for name in localhost other expired untrusted localhost; do
        port=$((base + i))
        auth="anon"; [ "$i" = 4 ] && auth="x509/certvalid"
        cat <<CONF
ruleset(name="r$port") {
  :app-name, isequal, "rsyslogd" stop
  action(type="omfile" file="$dir/received-$port.txt" template="fields")
}
input(type="imtcp" address="127.0.0.1" port="$port" ruleset="r$port"
      StreamDriver.Name="gtls" StreamDriver.Mode="1" StreamDriver.AuthMode="$auth"
      StreamDriver.CAFile="$certs/ca.pem"
      StreamDriver.CertFile="$certs/$name.pem" StreamDriver.KeyFile="$certs/$name.key")
CONF
        i=$((i + 1))
      done
    } >"$dir/rsyslog.conf"
    /usr/sbin/rsyslogd -n -f "$dir/rsyslog.conf" -i "$pidfile" >"$dir/rsyslog.out" 2>&1 </dev/null &
    await_listening "$base/tcp" "$((base + 1))/tcp" "$((base + 2))/tcp" "$((base + 3))/tcp" "$((base + 4))/tcp"
    ;;
  start-relp)
    # The main queue is direct: a message is in the file before imrelp answers for it, so a
    # kill -9 of the receiver loses nothing it acknowledged.
    port="$3"; certs="${4:-}"; tcp="${5:-}"
    [ "$certs" = - ] && certs=""
    mkdir -p "$dir/work"
    stop
    {
      cat <<CONF
global(workDirectory="$dir/work" maxMessageSize="64k")
main_queue(queue.type="Direct")
module(load="imrelp")
template(name="fields" type="string"
         string="%syslogfacility%|%syslogseverity%|%app-name%|%procid%|%msgid%|%structured-data%|%msg%\n")
input(type="imrelp" address="127.0.0.1" port="$port")
CONF
      if [ -n "$tcp" ]; then
        printf 'module(load="imtcp")\ninput(type="imtcp" address="127.0.0.1" port="%s")\n' "$tcp"
      fi
      if [ -n "$certs" ]; then
        certs="$(cd "$certs" && pwd)"
        cat <<CONF
input(type="imrelp" address="127.0.0.1" port="$((port + 1))" tls="on" tls.authMode="name"
      tls.permittedPeer=["jotrelay test client"] tls.caCert="$certs/ca.pem"
      tls.myCert="$certs/localhost.pem" tls.myPrivKey="$certs/localhost.key")
CONF
      fi
      cat <<CONF
:app-name, isequal, "rsyslogd" stop
*.* action(type="omfile" file="$dir/received.txt" template="fields")
CONF
    } >"$dir/rsyslog.conf"
    /usr/sbin/rsyslogd -n -f "$dir/rsyslog.conf" -i "$pidfile" >"$dir/rsyslog.out" 2>&1 </dev/null &
    wanted=("$port/tcp")
    [ -n "$certs" ] && wanted+=("$((port + 1))/tcp")
    [ -n "$tcp" ] && wanted+=("$tcp/tcp")
    await_listening "${wanted[@]}"
    ;;
  start)
    udp="$3"; tcp="$4"
    mkdir -p "$dir/work"
    stop
    cat >"$dir/rsyslog.conf" <<CONF
global(workDirectory="$dir/work" maxMessageSize="64k")
module(load="imudp")
module(load="imtcp")
template(name="fields" type="string"
         string="%syslogfacility%|%syslogseverity%|%app-name%|%procid%|%msgid%|%structured-data%|%msg%\n")
input(type="imudp" address="127.0.0.1" port="$udp")
input(type="imtcp" address="127.0.0.1" port="$tcp")
:app-name, isequal, "rsyslogd" stop
*.* action(type="omfile" file="$dir/received.txt" template="fields")
CONF
    /usr/sbin/rsyslogd -n -f "$dir/rsyslog.conf" -i "$pidfile" >"$dir/rsyslog.out" 2>&1 </dev/null &
    await_listening "$udp/udp" "$tcp/tcp"
    ;;
  stop)
    stop
    ;;
  *)
    echo "usage: $0 start DIR UDP TCP | start-tls DIR CERTS PORT | start-relp DIR PORT [CERTS|-] [TCP_PORT] | stop DIR" >&2
    exit 2
    ;;
esac
