# Self-contained packaged executables: a target with the property TANDREL_STATIC set links
# every library statically except the C library (loader, libc, libm and the rest of glibc),
# while every other target keeps linking the shared libraries for fast rebuilds. The switch
# sits in the link interface of the pkg-config targets themselves, so module libraries keep
# naming PkgConfig::SQLITE and the executable that links them decides.
#
# SQLite, Nettle, zlib, minizip, libpng, libjpeg-turbo, libwebp, giflib and stb come as static
# archives with their Debian development packages. libplist and libqrencode do not: they are compiled here from Debian's
# source packages at the installed versions (scripts/debian-source.sh), unpacked once per
# build tree at configure time.

set(_tandrel_is_static "$<BOOL:$<TARGET_PROPERTY:TANDREL_STATIC>>")
# What glibc provides; these stay shared in every build.
set(_tandrel_glibc_libs m dl pthread rt c resolv)

# Makes PkgConfig::<prefix> link `static_items` for TANDREL_STATIC targets and what
# pkg-config gave for all others.
function(_tandrel_switch_to_static prefix)
  set(static_items ${ARGN})
  get_target_property(dynamic PkgConfig::${prefix} INTERFACE_LINK_LIBRARIES)
  set(items)
  foreach(item IN LISTS dynamic)
    list(APPEND items "$<$<NOT:${_tandrel_is_static}>:${item}>")
  endforeach()
  foreach(item IN LISTS static_items)
    list(APPEND items "$<${_tandrel_is_static}:${item}>")
  endforeach()
  set_property(TARGET PkgConfig::${prefix} PROPERTY INTERFACE_LINK_LIBRARIES "${items}")
endfunction()

# The static archives that Debian ships for a pkg-config module and its dependencies.
function(_tandrel_debian_archives prefix out)
  set(found)
  foreach(name IN LISTS ${prefix}_STATIC_LIBRARIES)
    if(name IN_LIST _tandrel_glibc_libs)
      list(APPEND found ${name})
      continue()
    endif()
    find_library(TANDREL_STATIC_${name} NAMES lib${name}.a
                 HINTS ${${prefix}_STATIC_LIBRARY_DIRS} NO_CACHE)
    if(NOT TANDREL_STATIC_${name})
      message(FATAL_ERROR "No static archive lib${name}.a for ${prefix}: install its Debian -dev package")
    endif()
    list(APPEND found ${TANDREL_STATIC_${name}})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# The source list `variable` of an Automake file, headers left out: the upstream's own list
# of what goes into the library.
function(_tandrel_automake_sources makefile_am variable out)
  file(READ ${makefile_am} text)
  string(REGEX REPLACE "\\\\\n" " " text "${text}")
  if(NOT text MATCHES "(^|\n)${variable}[ \t]*=([^\n]*)")
    message(FATAL_ERROR "${makefile_am} has no ${variable}")
  endif()
  string(REGEX MATCHALL "[^ \t]+\\.c" sources "${CMAKE_MATCH_2}")
  get_filename_component(dir ${makefile_am} DIRECTORY)
  list(TRANSFORM sources PREPEND ${dir}/)
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

function(_tandrel_debian_source package out)
  execute_process(
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/debian-source.sh ${CMAKE_BINARY_DIR}/debian-source ${package}
    OUTPUT_VARIABLE dir OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "Cannot unpack the Debian source of ${package} (see the lines above)")
  endif()
  set(${out} ${dir} PARENT_SCOPE)
endfunction()

foreach(prefix SQLITE PNG NETTLE MINIZIP JPEG WEBP WEBPDEMUX GIF STB)
  _tandrel_debian_archives(${prefix} archives)
  _tandrel_switch_to_static(${prefix} ${archives})
endforeach()

# libplist 2.x: the C library and its node helpers, configured as Debian's amd64 build
# configures it (the values its configure script finds on glibc).
_tandrel_debian_source(libplist-dev PLIST_SOURCE)
_tandrel_automake_sources(${PLIST_SOURCE}/src/Makefile.am libplist_2_0_la_SOURCES plist_sources)
_tandrel_automake_sources(${PLIST_SOURCE}/libcnary/Makefile.am libcnary_la_SOURCES cnary_sources)
add_library(tandrel_static_plist STATIC ${plist_sources} ${cnary_sources})
target_include_directories(tandrel_static_plist PRIVATE ${PLIST_SOURCE}/include ${PLIST_SOURCE}/src ${PLIST_SOURCE}
                                                        ${PLIST_SOURCE}/libcnary/include)
target_compile_definitions(tandrel_static_plist PRIVATE
  _GNU_SOURCE __LITTLE_ENDIAN__=1 HAVE_ASPRINTF HAVE_GMTIME_R HAVE_LOCALTIME_R HAVE_MEMMEM
  HAVE_STPCPY HAVE_STRCASECMP HAVE_STRDUP HAVE_STRERROR HAVE_STRNDUP HAVE_STRPTIME HAVE_TIMEGM
  HAVE_TM_TM_GMTOFF HAVE_TM_TM_ZONE HAVE_VASPRINTF)
# Third-party code: its warnings are not ours to fix.
target_compile_options(tandrel_static_plist PRIVATE -w)
_tandrel_switch_to_static(PLIST tandrel_static_plist)

# libqrencode 4.x, configured as its own CMake build configures it on glibc.
_tandrel_debian_source(libqrencode-dev QRENCODE_SOURCE)
_tandrel_automake_sources(${QRENCODE_SOURCE}/Makefile.am libqrencode_la_SOURCES qrencode_sources)
string(REGEX MATCH "qrencode-([0-9]+)\\.([0-9]+)\\.([0-9]+)" _ ${QRENCODE_SOURCE})
add_library(tandrel_static_qrencode STATIC ${qrencode_sources})
target_compile_definitions(tandrel_static_qrencode PRIVATE
  HAVE_LIBPTHREAD=1 HAVE_STRDUP=1 STATIC_IN_RELEASE=static MAJOR_VERSION=${CMAKE_MATCH_1}
  MINOR_VERSION=${CMAKE_MATCH_2} MICRO_VERSION=${CMAKE_MATCH_3}
  VERSION="${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3}")
target_compile_options(tandrel_static_qrencode PRIVATE -w)
target_link_libraries(tandrel_static_qrencode PRIVATE Threads::Threads)
_tandrel_switch_to_static(QRENCODE tandrel_static_qrencode)

# The date library's zone reading: one source file, built as Debian builds it (zone files of
# the system, no download, C locale only).
_tandrel_debian_source(libhowardhinnant-date-dev DATE_SOURCE)
add_library(tandrel_static_date_tz STATIC ${DATE_SOURCE}/src/tz.cpp)
target_include_directories(tandrel_static_date_tz PRIVATE ${DATE_SOURCE}/include)
target_compile_definitions(tandrel_static_date_tz PRIVATE USE_OS_TZDB=1 ONLY_C_LOCALE=1 HAS_STRING_VIEW=1)
target_compile_options(tandrel_static_date_tz PRIVATE -w)
target_link_libraries(tandrel_static_date_tz PRIVATE Threads::Threads)
set_property(TARGET tandrel_date_tz PROPERTY INTERFACE_LINK_LIBRARIES
  "$<$<NOT:${_tandrel_is_static}>:${DATE_TZ_LIBRARY}>;$<${_tandrel_is_static}:tandrel_static_date_tz>;Threads::Threads")

# Makes an executable self-contained: static libraries, static libstdc++ and libgcc, and
# stripped, as it goes into the bundle. Its relative relocations are packed (DT_RELR, glibc
# 2.36 and binutils 2.38 on): the loader applies a few hundred bitmap words at each start
# instead of tens of thousands of 24-byte entries, for a position-independent executable
# that keeps its address-space randomisation.
function(tandrel_make_self_contained target)
  set_target_properties(${target} PROPERTIES TANDREL_STATIC ON)
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -s
                      LINKER:-z,pack-relative-relocs)
endfunction()

# The server, which a host starts for every session, goes further: the C library is linked
# in too (a static position-independent executable, still randomised), so no loader maps and
# binds shared libraries at its start, most of what starting it cost. It uses no part of
# glibc that loads modules at run time: no name-service lookup (the home directory comes from
# HOME or /etc/passwd, the bridge from a numeric loopback address), no iconv, and SQLite's
# extension loading, whose dlopen the linker warns about, stays disabled.
function(tandrel_make_static target)
  set_target_properties(${target} PROPERTIES TANDREL_STATIC ON)
  target_link_options(${target} PRIVATE -static-pie -s LINKER:-z,pack-relative-relocs)
endfunction()
