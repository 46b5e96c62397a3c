#!/usr/bin/env bash
# The vSphere discovery benchmark: a vCenter at its maximum (2,500 hosts, 40,000 VMs, 3,000 port
# groups) through vcmgr on govmomi's simulator, beside vcmgr-sim with the same counts.
# SIZE=small (or --size=small) runs 200 hosts and 4,000 VMs in well under a minute.
set -euo pipefail
cd "$(dirname "$0")/../.."
exec /usr/bin/python3 tools/vcmgr/bench_vsphere.py "$@"
