# Set-up, build, run and test in one place. Run as root on a Debian machine.
BUILD      ?= build
ASAN_BUILD ?= build-asan
IMAGE      ?= data/sample.img
ARGS       ?=
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
PACKAGES   := cmake make g++ libgtest-dev libgmock-dev libbenchmark-dev libcbf-dev libhdf5-dev \
              bitshuffle hdf5-filter-plugin liblz4-dev libdeflate-dev nlohmann-json3-dev libpng-dev \
              pybind11-dev python3-dev python3-pybind11 python3-numpy python3-pandas python3-dask \
              python3-distributed python3-tqdm python3-pytest python3-h5py python3-hdf5plugin python3-pip python3-venv \
              python3-setuptools libcpp-httplib-dev chromium chromium-driver python3-selenium python3-pil \
              libtiff-dev zlib1g-dev libbz2-dev python3-fabio
# Debian's own interpreter: the Python packages above are installed for it.
PYTHON     ?= /usr/bin/python3
# Fuzzing: make fuzz [FUZZ_SECONDS=600] [FUZZ_TARGETS="fuzz_load ..."] runs each
# target that long (two at a time); make test runs each for FUZZ_CI_SECONDS.
FUZZ_BUILD      ?= build-fuzz
FUZZ_SECONDS    ?= 600
FUZZ_CI_SECONDS ?= 30
FUZZ_TARGETS    ?=
SAMPLES         ?= ../shared/samples

TSAN_BUILD ?= build-tsan
# The Python package is assembled in the Release build dir; the tests import it
# from there (PYTHONPATH also reaches the Dask worker processes).
PYTHON_PACKAGE_DIR = $(CURDIR)/$(BUILD)/python

.PHONY: deps build run test test-release test-asan test-tsan test-python test-view python-build python-venv \
        test-fuzz fuzz fuzz-deps fuzz-build bench bench-python install clean

# Installs only the Debian packages that are missing.
deps:
	@missing=""; for p in $(PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  export DEBIAN_FRONTEND=noninteractive; \
	  apt-get install -y -q $$missing || { apt-get update -q && apt-get install -y -q $$missing; }; \
	fi

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

# make run [IMAGE=path] [ARGS=-gain]; -gain succeeds with exit status 1.
# Builds the library and the command only: a first run compiles no test.
run: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS) --target quorbin
	@./$(BUILD)/quorbin $(ARGS) "$(IMAGE)"; s=$$?; \
	[ $$s -eq 0 ] || { [ $$s -eq 1 ] && [ "$(ARGS)" = "-gain" ]; } || exit $$s

test-release: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DQUORBIN_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)

# Concurrent loads of every format under ThreadSanitizer.
test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORBIN_TSAN=ON
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target test_image
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ./$(TSAN_BUILD)/tests/test_image --gtest_filter='ConcurrentLoads.*'

python-build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DQUORBIN_PYTHON=ON -DPYTHON_EXECUTABLE=$(PYTHON)
	cmake --build $(BUILD) -j $(JOBS) --target _quorbin _quorbin_family quorbin quorbin-scan quorbin_pixel_digest quorbin_family_files

test-python: python-build
	cd tests/python && PYTHONPATH=$(PYTHON_PACKAGE_DIR) QUORBIN_EXE=$(CURDIR)/$(BUILD)/quorbin \
	  QUORBIN_SCAN_EXE=$(CURDIR)/$(BUILD)/scan/quorbin-scan \
	  QUORBIN_PIXEL_DIGEST=$(CURDIR)/$(BUILD)/python/quorbin_pixel_digest \
	  QUORBIN_FAMILY_FILES=$(CURDIR)/$(BUILD)/python/quorbin_family_files \
	  $(PYTHON) -m pytest -q -p no:cacheprovider .

# The viewer in headless Chromium (tests/view/*.py); screenshots are kept in
# $(BUILD)/view-screenshots for a person to look at.
test-view: python-build
	cmake --build $(BUILD) -j $(JOBS) --target quorbin-view
	mkdir -p $(BUILD)/view-screenshots
	cd tests/view && PYTHONPATH=$(PYTHON_PACKAGE_DIR) QUORBIN_VIEW_EXE=$(CURDIR)/$(BUILD)/view/quorbin-view \
	  QUORBIN_VIEW_ARTEFACTS=$(CURDIR)/$(BUILD)/view-screenshots \
	  $(PYTHON) -m pytest -q -p no:cacheprovider .

# A virtual environment under $(BUILD) with the package installed by pip,
# as a user would install it (offline, with the distribution's build tools).
python-venv: deps
	$(PYTHON) -m venv --system-site-packages $(BUILD)/venv
	$(BUILD)/venv/bin/python -m pip install --no-build-isolation --no-index -q .

# clang with its fuzzer and sanitizer runtimes (Debian: clang, libclang-rt-N-dev).
fuzz-deps:
	@export DEBIAN_FRONTEND=noninteractive; \
	command -v clang++ >/dev/null 2>&1 || apt-get install -y -q clang || { apt-get update -q && apt-get install -y -q clang; }; \
	probe=$$(mktemp -d); \
	printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' > $$probe/p.cpp; \
	if ! clang++ -fsanitize=fuzzer,address,undefined $$probe/p.cpp -o $$probe/p 2>/dev/null; then \
	  rt=libclang-rt-$$(clang++ -dumpversion | cut -d. -f1)-dev; echo "installing: $$rt"; \
	  apt-get install -y -q $$rt || { apt-get update -q && apt-get install -y -q $$rt; }; \
	fi; rm -rf $$probe

fuzz-build: deps fuzz-deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORBIN_FUZZ=ON -DQUORBIN_TESTS=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_all
	@if [ -d "$(SAMPLES)" ] && command -v python3 >/dev/null 2>&1; then \
	  python3 fuzz/make_seeds.py --large "$(SAMPLES)" $(FUZZ_BUILD)/seeds; fi

fuzz: fuzz-build
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

test-fuzz: fuzz-build
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_CI_SECONDS) $(FUZZ_TARGETS)

test: test-release test-python test-view test-tsan test-asan test-fuzz

# The side-by-side comparison needs the general Python image library; without
# it (no network, say) only quorbin's column is filled.
bench: deps
	@dpkg -s python3-fabio >/dev/null 2>&1 || { export DEBIAN_FRONTEND=noninteractive; \
	  apt-get install -y -q python3-fabio || { apt-get update -q && apt-get install -y -q python3-fabio; } || \
	  echo "python3-fabio could not be installed: quorbin's column only"; }
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DQUORBIN_BENCH=ON -DQUORBIN_TESTS=OFF
	cmake --build build-bench -j $(JOBS)
	./build-bench/bench/quorbin_bench
	$(PYTHON) bench/side_by_side.py --build build-bench

# Python reads against the C++ loads, fabio and the command (bench/python_bench.py).
bench-python: python-build
	PYTHONPATH=$(PYTHON_PACKAGE_DIR) $(PYTHON) bench/python_bench.py --quorbin $(CURDIR)/$(BUILD)/quorbin

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) build-bench $(FUZZ_BUILD)
