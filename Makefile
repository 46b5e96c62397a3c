# The project's commands. `make test` is what CI runs.
PY := /usr/bin/python3
JOBS ?= 2
CMAKE_FLAGS := -G Ninja -DPython_EXECUTABLE=$(PY) -DPYTHON_EXECUTABLE=$(PY)

.PHONY: all deps build test test-asan demo bench clean vcmgr test-vcmgr demo-vsphere bench-vsphere
.PHONY: screenshots

all: build

deps:
	./scripts/install-deps.sh

build: deps
	cmake -S . -B build $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j $(JOBS)

test: build vcmgr
	cd build && ctest --output-on-failure -j $(JOBS)
	./tools/vcmgr/build.sh build test
	KYV_BUILD_DIR=$(CURDIR)/build $(PY) -m pytest -q -p no:cacheprovider $(wildcard tests/python tests/e2e tests/hostile)
	KYV_BUILD_DIR=$(CURDIR)/build $(PY) -m pytest -q -p no:cacheprovider tests/chaos

# The web console's pictures in docs/screenshots/ (shown by README.md), from its browser test.
screenshots: build
	KYV_BUILD_DIR=$(CURDIR)/build $(PY) -m pytest -q -p no:cacheprovider \
	  tests/e2e/test_console.py -k test_the_road_through_the_console
	mkdir -p docs/screenshots
	cp build/screenshots/console-clouds.png build/screenshots/console-inventory.png docs/screenshots/

# One sanitizer build serves the C++ suite and the fuzzers: clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, fuzzing coverage in every library, -O1, in build-asan.
SAN_FLAGS := -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g" \
  -DKYV_SANITIZE=ON -DKYV_FUZZ=ON -DKYV_BUILD_BENCH=OFF

sanitize-configure:
	./scripts/install-deps.sh --fuzz
	cmake -S . -B build-asan $(CMAKE_FLAGS) $(SAN_FLAGS)

test-asan: sanitize-configure
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)

# vcmgr and vcsim-lab, the Go peer and its simulator launcher, into build/bin.
vcmgr: deps
	./tools/vcmgr/build.sh build build

test-vcmgr: vcmgr
	./tools/vcmgr/build.sh build test

demo-vsphere: build vcmgr
	./tools/vcmgr/demo-vsphere.sh

# SIZE=small for a quick run (200 hosts, 4,000 VMs); the default is a vCenter at its maximum.
bench-vsphere: build vcmgr
	SIZE=$(SIZE) ./tools/vcmgr/bench-vsphere.sh

demo: build
	./scripts/demo.sh

# Three hosts on one throw-away PostgreSQL server: the leader discovers, is killed, a follower
# takes over.
.PHONY: demo-cluster
demo-cluster: build
	./scripts/demo-cluster.sh

# The partition test (tests/chaos): three hosts on one throw-away PostgreSQL server, each through
# a proxy of its own, under a seeded schedule of faults (kills, pauses, blackholed links, a server
# restart, a follower cut from its change feed) and a real workload, judged once settled. SEED=N
# repeats a run; DURATION=S sets the schedule's length (`make test` runs a short one).
.PHONY: chaos-cluster
DURATION ?= 300
chaos-cluster: build
	KYV_BUILD_DIR=$(CURDIR)/build $(PY) tests/chaos/run.py $(if $(SEED),--seed $(SEED)) --duration $(DURATION)

# Fuzzing: the libFuzzer targets of fuzz/, from the sanitizer build in build-asan (build/ is
# left alone). `make fuzz` runs each for FUZZ_SECONDS (FUZZ_TARGETS: a subset); `make fuzz-ci`
# runs each for 30 s.
.PHONY: sanitize-configure fuzz-build fuzz fuzz-ci
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=

fuzz-build: sanitize-configure
	cmake --build build-asan -j $(JOBS) --target kyv_fuzzers

fuzz: fuzz-build
	./fuzz/run.sh build-asan $(FUZZ_SECONDS) $(FUZZ_TARGETS)

fuzz-ci:
	$(MAKE) fuzz FUZZ_SECONDS=30

# Seeded scenarios (tests/scenarios): hearthd, corvel-cli and vcmgr-sim under a random schedule
# of operator and world events, invariants checked once settled. SEED=N runs one seed (a failing
# seed's repro), SEEDS=N seeds 1..N, SEEDS=A-B a range.
.PHONY: scenarios
SEEDS ?= 3
scenarios: build
	KYV_BUILD_DIR=$(CURDIR)/build $(PY) -m pytest -q -p no:cacheprovider tests/scenarios
	KYV_BUILD_DIR=$(CURDIR)/build $(PY) tests/scenarios/run.py $(if $(SEED),--seed $(SEED),--seeds $(SEEDS))

bench: build
	./scripts/bench.sh

clean:
	rm -rf build build-asan
