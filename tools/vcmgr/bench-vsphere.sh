#!/usr/bin/env bash
# The vSphere discovery benchmark: 200 hosts and 4,000 VMs through vcmgr, beside vcmgr-sim.
set -euo pipefail
cd "$(dirname "$0")/../.."
exec /usr/bin/python3 tools/vcmgr/bench_vsphere.py "$@"
