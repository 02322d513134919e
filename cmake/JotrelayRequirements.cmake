# What the tests and the benchmarks need from Debian: a file (a pattern) or a program, and the package that
# brings it (tools/install-deps.sh installs them all). jotrelay_require(tests|benchmarks) stops
# the configure at once, naming every package that is missing, instead of failing later in a
# build or a test.
set(jotrelay_needs_tests
  "file /usr/src/googletest/CMakeLists.txt googletest"
  "program rsyslogd rsyslog"
  "file /usr/lib/*/rsyslog/lmnsd_gtls.so rsyslog-gnutls"
  "program openssl openssl"
  "program zip zip"
  "program unzip unzip"
  "program wixl wixl"
  "program msiinfo msitools"
  "file /usr/lib/wine/wine64 wine64"
  "program x86_64-w64-mingw32-g++-posix g++-mingw-w64-x86-64-posix")
set(jotrelay_needs_benchmarks
  "file /usr/include/spdlog/spdlog.h libspdlog-dev"
  "file /usr/include/fmt/format.h libfmt-dev")

function(jotrelay_require what)
  set(missing "")
  foreach(need IN LISTS jotrelay_needs_${what})
    separate_arguments(need UNIX_COMMAND "${need}")
    list(GET need 0 kind)
    list(GET need 1 name)
    list(GET need 2 package)
    if(kind STREQUAL "program")
      find_program(jotrelay_found_${name} ${name})
      set(found "${jotrelay_found_${name}}")
    else()
      file(GLOB found "${name}")
    endif()
    if(NOT found)
      string(APPEND missing "\n  ${package} (for ${name})")
    endif()
  endforeach()
  if(missing)
    string(TOUPPER "${what}" switch)
    message(FATAL_ERROR "JOTRELAY_BUILD_${switch} is on, but these Debian packages are missing:"
      "${missing}\nInstall them with tools/install-deps.sh, or configure with "
      "-DJOTRELAY_BUILD_${switch}=OFF to build without the ${what}.")
  endif()
endfunction()
