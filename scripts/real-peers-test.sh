#!/usr/bin/env bash
# The library through real servers and proxies from Debian, all on free loopback ports with
# configurations written into a temporary folder, and all stopped at the end:
#   - the gateway simulator (qevopay-gateway) behind nginx, over a certificate chain made here
#     (root, intermediate, leaf), HTTP/1.1 and HTTP/2, answers compressed, paths moved with
#     301/302/307/308, a stored gzip copy sent whatever the request offers, a dead upstream (502);
#   - squid allowing CONNECT to the HTTP/1.1 edge, refusing it (403) to the HTTP/2 one, and on a
#     second port wanting credentials (basic_ncsa_auth).
# The test program (tests/peers/real_peers_test.cc) runs in a mount namespace of its own in
# which the chain's root replaces the system's bundle of trusted authorities; the machine's
# own store is never changed.
#   scripts/real-peers-test.sh [BUILD_DIR]     (default: build, made by scripts/setup.sh)
#   scripts/real-peers-test.sh --windows [BUILD_DIR]
#       the same, then the cases over HTTP/1.1 (compressed answers, moved paths, tunnels) with
#       the Windows builds of the program under Wine (scripts/windows.sh builds them in
#       QEVOPAY_WINDOWS_DIR, default build-windows; Wine's Schannel accepts the chain as it is).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

# The servers run as their own users and the test program in a mount namespace of its own:
# both need root, for the whole run rather than for single commands (as_root), so the script
# starts again as root with the folders it was given.
if [ "$(id -u)" -ne 0 ]; then
  exec sudo --preserve-env=QEVOPAY_BUILD_DIR,QEVOPAY_WINDOWS_DIR \
    bash "$PWD/scripts/real-peers-test.sh" "$@"
fi

packages=(nginx squid openssl python3 util-linux)
mapfile -t missing < <(missing_packages "${packages[@]}")
if [ "${#missing[@]}" -gt 0 ]; then
  apt_install "${missing[@]}"
  # Where installing started the packages' own services (no policy-rc.d), they are stopped:
  # this stage starts its own servers on its own ports.
  for service in nginx squid; do
    if printf '%s\n' "${missing[@]}" | grep -qx "$service"; then
      invoke-rc.d "$service" stop >/dev/null 2>&1 || true
    fi
  done
fi

windows=0
if [ "${1:-}" = --windows ]; then
  windows=1
  shift
fi
build=${1:-$(qevopay_build_dir)}
windows_dir=$(qevopay_windows_dir)
if [ "$windows" -eq 1 ]; then
  for arch in x86_64 i686; do
    [ -f "$windows_dir/$arch/bin/real_peers_test.exe" ] || bash scripts/windows.sh
  done
fi
test_program=$build/tests/real_peers_test
simulator=$build/tools/gateway-sim/qevopay-gateway
if [ ! -x "$test_program" ] || [ ! -x "$simulator" ]; then
  QEVOPAY_BUILD_DIR=$build bash scripts/setup.sh
fi
test_program=$(realpath "$test_program")
simulator=$(realpath "$simulator")

work=$(mktemp -d /tmp/qevopay-peers-XXXXXX)
# nginx's workers and squid run as their own users and read what lies here.
chmod 755 "$work"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "real-peers: $*" >&2
  for log in "$work"/nginx/error.log "$work"/squid/cache.log; do
    [ -f "$log" ] && tail -20 "$log" >&2
  done
  exit 1
}

# Free loopback ports, asked of the system; a server that loses its port to another program
# fails to start, and the stage fails instead of testing the wrong peer.
read -r edge_port edge_h2_port proxy_port auth_proxy_port down_port < <(python3 -c '
import socket
sockets = [socket.socket() for _ in range(5)]
for s in sockets: s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in sockets))')

# The certificate chain: a root, an intermediate it signs, a leaf for 127.0.0.1.
chain=$work/chain
mkdir -p "$chain"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=qevopay-peers-root \
  -keyout "$chain/root.key" -out "$chain/root.pem" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
  2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj /CN=qevopay-peers-intermediate \
  -keyout "$chain/intermediate.key" -out "$chain/intermediate.csr" 2>/dev/null
printf 'basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n' \
  >"$chain/intermediate.ext"
openssl x509 -req -in "$chain/intermediate.csr" -CA "$chain/root.pem" -CAkey "$chain/root.key" \
  -CAcreateserial -days 2 -extfile "$chain/intermediate.ext" -out "$chain/intermediate.pem" \
  2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 \
  -keyout "$chain/leaf.key" -out "$chain/leaf.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$chain/leaf.ext"
openssl x509 -req -in "$chain/leaf.csr" -CA "$chain/intermediate.pem" \
  -CAkey "$chain/intermediate.key" -CAcreateserial -days 2 -extfile "$chain/leaf.ext" \
  -out "$chain/leaf.pem" 2>/dev/null
cat "$chain/leaf.pem" "$chain/intermediate.pem" >"$chain/served.pem"

# The simulator, on a port of its own choosing.
merchant=100000001
token=peers-token-$RANDOM$RANDOM
printf '%s %s\n' "$merchant" "$token" >"$work/merchants"
start_simulator "$work/simulator.out" "$simulator" --port 0 --merchant-file "$work/merchants" \
  --quiet || fail "the simulator did not start"
pids+=("${simulator_pid:?}")

# Stored answers for the edge that sends its gzip copy to every request.
stored=$work/stored/qevo/pay/110
mkdir -p "$stored"
for path in barcodepay query; do
  printf '%s' '{"return_code":"01","return_msg":"支付成功","result_code":"01","out_trade_no":"S-1"}' \
    >"$stored/$path"
  gzip -9 -k "$stored/$path"
done

mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  ssl_certificate $chain/served.pem;
  ssl_certificate_key $chain/leaf.key;
  proxy_http_version 1.1;
  default_type application/json;

  server {
    listen 127.0.0.1:$edge_port ssl;
    location / { proxy_pass $simulator_address; }
    location /gzip/ {
      gzip on;
      gzip_proxied any;
      gzip_types application/json;
      gzip_min_length 1;
      proxy_pass $simulator_address/;
    }
    location /moved301/ { rewrite ^/moved301/(.*)\$ /\$1 permanent; }
    location /found302/ { rewrite ^/found302/(.*)\$ /\$1 redirect; }
    location ~ ^/temporary307(/.*)\$ { return 307 \$1; }
    location ~ ^/permanent308(/.*)\$ { return 308 \$1; }
    location /down/ { proxy_pass http://127.0.0.1:$down_port/; }
    # A POST to a file is answered 405; the error page turns it into the file itself.
    location /stored/ {
      alias $work/stored/;
      error_page 405 =200 \$uri;
    }
    location /stored-gzip/ {
      alias $work/stored/;
      gzip_static always;
      error_page 405 =200 \$uri;
    }
  }
  server {
    listen 127.0.0.1:$edge_h2_port ssl http2;
    location / { proxy_pass $simulator_address; }
  }
}
EOF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" -e "$work/nginx/error.log" &
pids+=($!)

mkdir -p "$work/squid"
printf 'shop:%s\n' "$(openssl passwd -apr1 s3cret)" >"$work/squid/passwd"
cat >"$work/squid/squid.conf" <<EOF
http_port 127.0.0.1:$proxy_port name=open
http_port 127.0.0.1:$auth_proxy_port name=auth
pid_filename none
cache_log stdio:$work/squid/cache.log
access_log none
cache deny all
shutdown_lifetime 0 seconds
coredump_dir $work/squid
auth_param basic program /usr/lib/squid/basic_ncsa_auth $work/squid/passwd
auth_param basic realm till
acl open_port myportname open
acl auth_port myportname auth
acl CONNECT method CONNECT
acl edge_h1 port $edge_port
acl shop proxy_auth REQUIRED
http_access deny auth_port !shop
http_access deny CONNECT !edge_h1
http_access allow all
EOF
chown -R proxy:proxy "$work/squid"
squid -N -f "$work/squid/squid.conf" &
pids+=($!)

# Every server answers before the cases start (at most 10 s).
for port in "$edge_port" "$edge_h2_port" "$proxy_port" "$auth_proxy_port"; do
  for _ in $(seq 100); do
    python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1)' \
      "$port" 2>/dev/null && continue 2
    sleep 0.1
  done
  fail "nothing listens on port $port"
done

export QEVOPAY_PEER_DIRECT=${simulator_address:?}
export QEVOPAY_PEER_EDGE=https://127.0.0.1:$edge_port
export QEVOPAY_PEER_EDGE_H2=https://127.0.0.1:$edge_h2_port
export QEVOPAY_PEER_PROXY=http://127.0.0.1:$proxy_port
export QEVOPAY_PEER_AUTH_PROXY=http://shop:s3cret@127.0.0.1:$auth_proxy_port
export QEVOPAY_PEER_AUTH_PROXY_BARE=http://127.0.0.1:$auth_proxy_port
export QEVOPAY_PEER_MERCHANT=$merchant QEVOPAY_PEER_TOKEN=$token
# The chain's root can only stand in for the system's bundle in a mount namespace whose root is
# private; where "/" is no mount point (a chroot) none can be made, and the Linux cases, all of
# which go through the chain, are skipped as the suite's TLS tests are.
if ! unshare --mount true 2>/dev/null; then
  echo "real peers: no private mount namespace here (\"/\" is not a mount point, as in a" \
    "chroot): the Linux cases are skipped"
else
  # libcurl's trace goes to the program's standard error, kept in a file shown on failure. The
  # cases take a few seconds; the bound only ends a hung run.
  status=0
  # shellcheck disable=SC2016 # the inner shell expands its own arguments
  timeout 120 unshare --mount sh -c \
    'mount --bind "$1" /etc/ssl/certs/ca-certificates.crt && exec "$2"' \
    sh "$chain/root.pem" "$test_program" 2>"$work/trace.txt" || status=$?
  if [ "$status" -ne 0 ]; then
    tail -40 "$work/trace.txt" >&2
    fail "cases failed"
  fi
  # The credentials went to squid, never to the trace.
  for secret in s3cret "$(printf 'shop:s3cret' | base64)"; do
    if grep -aq -- "$secret" "$work/trace.txt"; then fail "the proxy's password is in the trace"; fi
  done
  grep -aq 'Proxy-Authorization: \*\*\*\*' "$work/trace.txt" ||
    fail "no masked Proxy-Authorization in the trace"
  echo "real peers: every case passed"
fi

if [ "$windows" -eq 1 ]; then
  export WINEPREFIX=$windows_dir/wine WINEDEBUG=-all
  wineserver=/usr/lib/wine/wineserver
  # As scripts/windows.sh runs Wine: its server started first and stopped after, code page 936.
  LC_ALL=zh_CN.UTF-8 "$wineserver" -p >/dev/null 2>&1
  trap 'cleanup; "$wineserver" -k 2>/dev/null || true' EXIT
  cases='Peers/RealPeerTest.*/Http11:*/Http11Gzip:*/StoredGzipCopy:*/Moved301:*/Found302'
  cases+=':*/Temporary307:*/Permanent308:*/UpstreamDown:*/Tunnel*'
  for arch in x86_64 i686; do
    # The loaders of cmake/mingw-w64-*.cmake.
    loader=/usr/lib/wine/wine64
    [ "$arch" = i686 ] && loader=/usr/lib/wine/wine
    status=0
    LC_ALL=zh_CN.UTF-8 timeout 300 "$loader" \
      "$windows_dir/$arch/bin/real_peers_test.exe" --gtest_filter="$cases" \
      >"$work/wine-$arch.txt" 2>"$work/trace-$arch.txt" || status=$?
    grep -a '^\[  PASSED\|^\[  FAILED' "$work/wine-$arch.txt" || true
    if [ "$status" -ne 0 ]; then
      tail -60 "$work/wine-$arch.txt" >&2
      fail "cases failed under Wine ($arch)"
    fi
    echo "real peers under Wine ($arch): every case passed"
  done
fi
