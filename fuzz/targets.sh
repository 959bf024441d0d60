# Shared by run.sh and explore.sh: the fuzz targets and how their build is
# configured (ASan + UBSan, optimised so that the instrumentation of every
# block does not dominate the time).
FUZZ_TARGETS=(redact_fuzz args_fuzz document_fuzz backup_fuzz s3_xml_fuzz ini_fuzz url_fuzz credentials_json_fuzz)
# The options of a fixed run (with -seed and -runs). -reload=0: the runtime
# would otherwise read its corpus folder back every second, and what it finds
# there depends on the clock, so the run would depend on the machine's speed.
FUZZ_FIXED_FLAGS=(-max_len=4096 -use_value_profile=1 -reload=0)

fuzz_configure() {
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1" -DORVANE_SANITIZE=ON \
    -DORVANE_FUZZ=ON -DORVANE_TESTS=OFF -DORVANE_BENCH=OFF -DORVANE_UI_PREBUILT=ON \
    "-DORVANE_ONLY=sdk;security;storage;credentials;profiles;exchange" >/dev/null
}
