#!/usr/bin/env bash
# Builds a release archive, uploads it to each host and switches the
# "current" link atomically. Usage: deploy.sh [-n] host...
#   -n   dry run: print the commands instead of running them
set -euo pipefail

app=${APP_NAME:-webapp}
release=$(date -u +%Y%m%d%H%M%S)
dry_run=0

while getopts ":n" opt; do
  case $opt in
    n) dry_run=1 ;;
    \?) echo "unknown option -$OPTARG" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -gt 0 ] || { echo "usage: $0 [-n] host..." >&2; exit 2; }

run() {
  if [ "$dry_run" -eq 1 ]; then
    printf '+ %q' "$@"; printf '\n'
  else
    "$@"
  fi
}

build() {
  local out="dist/${app}-${release}.tar.gz"
  mkdir -p dist
  run tar --exclude='.git' --exclude='*.log' -czf "$out" src config
  echo "$out"
}

deploy_host() {
  local host=$1 archive=$2
  local dir="/srv/${app}/releases/${release}"
  echo "==> ${host}"
  run ssh "$host" "mkdir -p '$dir'"
  run scp -q "$archive" "${host}:${dir}/release.tar.gz"
  run ssh "$host" "cd '$dir' && tar -xzf release.tar.gz && rm release.tar.gz"
  # ln -sfn then mv -T makes the switch a single rename.
  run ssh "$host" "ln -sfn '$dir' '/srv/${app}/current.new' && mv -T '/srv/${app}/current.new' '/srv/${app}/current'"
  run ssh "$host" "systemctl --user restart ${app}.service"
}

cleanup_old() {
  local host=$1 keep=${KEEP_RELEASES:-5}
  run ssh "$host" "ls -1dt /srv/${app}/releases/* | tail -n +$((keep + 1)) | xargs -r rm -rf"
}

archive=$(build)
failed=()
for host in "$@"; do
  if deploy_host "$host" "$archive"; then
    cleanup_old "$host"
  else
    failed+=("$host")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "deploy failed on: ${failed[*]}" >&2
  exit 1
fi
echo "deployed ${app} ${release} to $# host(s) ✔"
