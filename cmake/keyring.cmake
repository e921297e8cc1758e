# Reads the update-config keyring: one or more PEM public keys, each a
# 2048-bit RSA key, since the signature the device checks is 256 bytes.
# Anything else in the file (a private key, a certificate, another kind or
# size of key, stray text) stops the build rather than being passed over.
# Also runs as a script, for the build's own test of it:
#   cmake -DKEYRING=FILE -P cmake/keyring.cmake
function(corvane_read_keyring file out_var)
  file(READ ${file} _text)
  # The text ends at its last end marker, with no newline after it.
  string(STRIP "${_text}" _text)
  set(_block "-----BEGIN PUBLIC KEY-----[^-]+-----END PUBLIC KEY-----")
  string(REGEX MATCHALL "${_block}" _keys "${_text}")
  string(REGEX REPLACE "${_block}" "" _rest "${_text}")
  string(STRIP "${_rest}" _rest)
  if(NOT _keys OR NOT _rest STREQUAL "")
    message(FATAL_ERROR "${file} must hold only PEM public keys (BEGIN PUBLIC KEY blocks)")
  endif()
  string(RANDOM LENGTH 12 _tag)
  set(_i 0)
  foreach(_k IN LISTS _keys)
    math(EXPR _i "${_i} + 1")
    set(_kf ${CMAKE_CURRENT_BINARY_DIR}/corvane-keyring-${_tag}-${_i}.pem)
    file(WRITE ${_kf} "${_k}\n")
    execute_process(COMMAND openssl pkey -pubin -in ${_kf} -noout -text RESULT_VARIABLE _r OUTPUT_VARIABLE _o
                    ERROR_QUIET)
    file(REMOVE ${_kf})
    if(NOT _r EQUAL 0 OR NOT _o MATCHES "Public-Key: \\(2048 bit\\)" OR NOT _o MATCHES "Modulus:")
      message(FATAL_ERROR "${file}: key ${_i} is not a 2048-bit RSA public key")
    endif()
  endforeach()
  set(${out_var} "${_text}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND KEYRING)
  corvane_read_keyring(${KEYRING} _ring)
endif()
