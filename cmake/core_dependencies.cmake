# What src/core links against; shared by the main build and the fuzz build.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(FMT REQUIRED IMPORTED_TARGET fmt)
find_package(nlohmann_json 3 REQUIRED)
find_package(ZLIB REQUIRED)
# The GIF engine: libimagequant for palettes, giflib to write the file.
pkg_check_modules(IMAGEQUANT REQUIRED IMPORTED_TARGET imagequant)
pkg_check_modules(GIFLIB REQUIRED IMPORTED_TARGET libgif)
