#!/bin/sh
# The whole road of a cloud over hearthd's HTTP API with curl: add a vCenter cloud, follow its
# discovery as it streams, page through its VMs, look at SE capacity, deploy an SE and follow
# the operation to its end, then delete the SE.
#
#   API=http://127.0.0.1:5091 TOKEN=$(cat var/admin.token) examples/http-road.sh
#
# VC_URL, VC_USER, VC_PASSWORD, VC_DATACENTER and MGMT_NETWORK name the vCenter (the defaults are
# the demo inventory's, examples/inventory.json, as vcmgr-sim serves it); CLOUD names the cloud.
# Needs curl and jq. Exits non-zero at the first step that fails.
set -eu

API=${API:-http://127.0.0.1:5091}
: "${TOKEN:?set TOKEN to an API token (the host's admin token by default)}"
CLOUD=${CLOUD:-lab}
VC_URL=${VC_URL:-vcenter.lab.local}
VC_USER=${VC_USER:-administrator@lab.local}
VC_PASSWORD=${VC_PASSWORD:-lab-password}
VC_DATACENTER=${VC_DATACENTER:-lab-dc}
MGMT_NETWORK=${MGMT_NETWORK:-}

api() {  # METHOD PATH [BODY]: the answer's body; fails on an HTTP error
  method=$1 path=$2
  shift 2
  curl -sS --fail-with-body -X "$method" -H "Authorization: Bearer $TOKEN" \
    ${1:+-H 'Content-Type: application/json' --data "$1"} "$API$path"
}

echo "== add cloud $CLOUD"
api POST /api/v1/clouds "$(jq -n --arg n "$CLOUD" --arg u "$VC_URL" --arg user "$VC_USER" \
  --arg p "$VC_PASSWORD" --arg dc "$VC_DATACENTER" --arg m "$MGMT_NETWORK" \
  '{name: $n, vcenter_configuration: ({vcenter_url: $u, username: $user, password: $p,
    datacenter: $dc} + (if $m == "" then {} else {management_network: $m} end))}')" |
  jq -c '{uuid, name}'

echo "== follow discovery"
# The stream sends the figure at once and on each change; stop at the first complete one.
curl -sSN --max-time 300 -H "Authorization: Bearer $TOKEN" \
    "$API/api/v1/clouds/$CLOUD/progress?watch=1" |
  while IFS= read -r line; do
    case $line in
      data:*)
        doc=${line#data: }
        echo "$doc" | jq -r '"\(.inventory_state) \(.progress)%"'
        [ "$(echo "$doc" | jq -r .complete)" = true ] && break
        ;;
    esac
  done

echo "== page through VMs"
token="" pages=0 vms=0
while :; do
  page=$(api GET "/api/v1/vms?cloud=$CLOUD&limit=1000${token:+&page_token=$token}")
  pages=$((pages + 1))
  vms=$((vms + $(echo "$page" | jq '.items | length')))
  token=$(echo "$page" | jq -r '.next_page_token // empty')
  [ -n "$token" ] || break
done
echo "$vms VMs in $pages page(s)"

echo "== SE capacity"
api GET "/api/v1/clouds/$CLOUD/se-capacity" |
  jq -r '.items[] | "\(.name) usable=\(.resource_ok) room=\(.num_se_possible // 0)"'

follow() {  # OPERATION: polls it to its end, printing each new step; fails if it failed
  op=$1 shown=0
  while :; do
    doc=$(api GET "/api/v1/operations/$op")
    echo "$doc" | jq -r --argjson from "$shown" \
      '.steps[$from:][] | "  \(.step) \(if .ok then "ok" else "FAILED" end) \(.detail // "")"'
    shown=$(echo "$doc" | jq '.steps | length')
    status=$(echo "$doc" | jq -r .status)
    [ "$status" = running ] || break
    sleep 1
  done
  echo "$doc" | jq -r '"\(.status): \(.outcome)"'
  [ "$status" = succeeded ]
}

echo "== deploy an SE"
op=$(api POST "/api/v1/clouds/$CLOUD/ses" '{"name": "http-road-se", "step_timeout": 60}' | jq -r .id)
follow "$op"
se=$(api GET "/api/v1/operations/$op" | jq -r .se_uuid)
api GET "/api/v1/clouds/$CLOUD/ses" | jq -r '.items[] | "\(.se_uuid) \(.name) \(.powerstate // "")"'

echo "== delete the SE"
follow "$(api DELETE "/api/v1/clouds/$CLOUD/ses/$se" | jq -r .id)"
