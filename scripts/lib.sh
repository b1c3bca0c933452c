# Shared steps of the project's scripts; sourced, not run.

# Debian's interpreter: it has the Debian packages below (the first python3
# on PATH may be another one).
PYTHON=/usr/bin/python3
VENV=build/venv

# Installs the Debian packages the build and the tests need, and those named
# as arguments, if missing.
install_deps() {
    local packages=(g++ meson ninja-build pkg-config python3-dev python3-venv python3-pip
                    python3-mesonpy python3-pytest python3-hypothesis python3-mypy libgtest-dev util-linux
                    clang-16 libclang-rt-16-dev libcli11-dev nlohmann-json3-dev libfmt-dev
                    libmicrohttpd-dev libgnutls28-dev libyaml-cpp-dev libcrypt-dev zlib1g-dev openssl
                    prometheus python3-yaml podman runc busybox-static
                    libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
                    python3-grpcio python3-protobuf slurmd slurmctld slurm-client munge hwloc "$@")
    local missing=()
    for package in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" || missing+=("$package")
    done
    if ((${#missing[@]})); then
        echo "installing: ${missing[*]}"
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
    fi
}

# Builds the wheel with pip, as a user would, into build/dist, and installs
# it into a venv made from Debian's interpreter.
install_module() {
    [ -x "$VENV/bin/python" ] || "$PYTHON" -m venv --system-site-packages "$VENV"
    rm -rf build/dist
    "$VENV/bin/pip" wheel --quiet --no-build-isolation --no-index --no-deps --wheel-dir build/dist \
        --config-settings=builddir=build/wheel .
    "$VENV/bin/pip" install --quiet --no-index --no-deps --force-reinstall build/dist/tarvina_smi-*.whl
}

# Checks the wheel's type stubs: they describe the installed module exactly,
# and a type checker in a fresh venv with only the wheel installed finds them.
check_stubs() {
    (cd build && "../$VENV/bin/python" -m mypy.stubtest tarvina_smi)
    local venv=build/typecheck
    rm -rf "$venv"
    "$PYTHON" -m venv --system-site-packages "$venv"
    "$venv/bin/pip" install --quiet --no-index --no-deps build/dist/tarvina_smi-*.whl
    (cd build && "typecheck/bin/python" -m mypy --strict --no-incremental ../smi-py/typing/usage.py)
    # A wrong use must be caught, which only the stubs can tell.
    if (cd build && "typecheck/bin/python" -m mypy --no-incremental \
            -c 'import tarvina_smi; count: int = tarvina_smi.list_devices()' >/dev/null); then
        echo "mypy did not use the stubs of tarvina_smi" >&2
        return 1
    fi
}

# Builds the core's fuzzing harnesses: clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, in a build of their own.
build_fuzz() {
    [ -d build/fuzz/meson-private ] ||
        CXX=clang++-16 meson setup build/fuzz -Dfuzz=true -Dbuildtype=debugoptimized >/dev/null
    meson compile -C build/fuzz >/dev/null
}

# Runs every harness (one per seed corpus in fuzz/corpus) with the libFuzzer
# options given after the first argument, a directory that keeps the new
# inputs each harness finds (the seeds are never written). Prints one line per
# harness; on a failure, the harness's output and the input that failed.
run_fuzz() {
    local found=$1
    shift
    mkdir -p build/fuzz/artifacts
    for seeds in fuzz/corpus/*/; do
        local name
        name=$(basename "$seeds")
        mkdir -p "$found/$name"
        if ! build/fuzz/fuzz/"fuzz_$name" -artifact_prefix=build/fuzz/artifacts/ "$@" \
                "$found/$name" "$seeds" >"build/fuzz/$name.log" 2>&1; then
            tail -40 "build/fuzz/$name.log" >&2
            echo "fuzz_$name: FAILED (log: build/fuzz/$name.log)" >&2
            return 1
        fi
        grep -h '^Done' "build/fuzz/$name.log" | sed "s/^/fuzz_$name: /"
    done
}
