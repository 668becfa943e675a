# libpq for the Windows programs: static, with OpenSSL, as
# tools/windows_libpq.sh builds it from Debian's sources into
# VELDCONF_WINDOWS_LIBPQ/TRIPLET. Where it is, the ledger is on by default;
# where not, a developer's build goes without (saying so), and CI fails.
if(DEFINED ENV{VELDCONF_WINDOWS_LIBPQ})
  set(windows_libpq_default $ENV{VELDCONF_WINDOWS_LIBPQ})
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(windows_libpq_default $ENV{XDG_CACHE_HOME}/veldconf/windows-libpq)
else()
  set(windows_libpq_default $ENV{HOME}/.cache/veldconf/windows-libpq)
endif()
set(VELDCONF_WINDOWS_LIBPQ ${windows_libpq_default} CACHE PATH
    "Where tools/windows_libpq.sh put libpq and OpenSSL for mingw-w64")
set(windows_libpq ${VELDCONF_WINDOWS_LIBPQ}/${VELDCONF_MINGW_ARCH}-w64-mingw32)
if(EXISTS ${windows_libpq}/include/libpq-fe.h)
  set(ledger_default ON)
elseif("$ENV{CI}" STREQUAL "true")
  message(FATAL_ERROR "no libpq for ${VELDCONF_MINGW_ARCH} Windows in ${windows_libpq}: "
          "make it with tools/windows_libpq.sh")
else()
  message(STATUS "No libpq for Windows in ${windows_libpq} (tools/windows_libpq.sh makes it): "
          "veldconf-provision without a ledger, no veldconf-ledger")
  set(ledger_default OFF)
endif()

# The libraries in the order they call each other, then the system's:
# sockets, SSPI, the certificate store, the folders (the password file)
# and the registry.
function(add_windows_libpq)
  add_library(PostgreSQL::PostgreSQL INTERFACE IMPORTED)
  set(lib ${windows_libpq}/lib)
  target_include_directories(PostgreSQL::PostgreSQL INTERFACE ${windows_libpq}/include)
  target_link_libraries(PostgreSQL::PostgreSQL INTERFACE
    ${lib}/libpq.a ${lib}/libpgcommon_shlib.a ${lib}/libpgport_shlib.a ${lib}/libssl.a ${lib}/libcrypto.a
    ws2_32 secur32 crypt32 shell32 advapi32)
  # The chain's SHA-256: the same libcrypto.
  add_library(OpenSSL::Crypto INTERFACE IMPORTED)
  target_include_directories(OpenSSL::Crypto INTERFACE ${windows_libpq}/include)
  target_link_libraries(OpenSSL::Crypto INTERFACE ${lib}/libcrypto.a ws2_32 crypt32 advapi32)
  # Their licences go beside the programs.
  install(FILES ${windows_libpq}/share/licenses/OpenSSL.txt DESTINATION . RENAME LICENSE-OpenSSL.txt)
  install(FILES ${windows_libpq}/share/licenses/PostgreSQL.txt DESTINATION . RENAME LICENSE-PostgreSQL.txt)
endfunction()
