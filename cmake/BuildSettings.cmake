# Built-in settings of the programs, compiled into one generated header.
# Every value can be set at configure time (-DNAME=VALUE); the defaults point at this machine.

set(TEVLA_RELAY_HOST "127.0.0.1" CACHE STRING "Host of the default relay (the default --server is HOST:4433)")
set(TEVLA_RELAY_PINS "" CACHE STRING
    "Two SHA-256 fingerprints (64 hex digits) of relay certificates, ';'-separated, primary first; empty: generate")
set(TEVLA_WEB_BASE_URL "http://127.0.0.1:8090" CACHE STRING "Base address of the service's web API")
set(TEVLA_SITE_URL "http://localhost:8090" CACHE STRING "Address of the service's site")
set(TEVLA_PUBLIC_TUNNEL_DOMAIN "localhost" CACHE STRING "Domain under which public tunnel names live")
set(TEVLA_DOWNLOADS_BASE_URL "http://127.0.0.1:8091/releases" CACHE STRING "Base address of the release host")
set(TEVLA_RELEASE_KEYS "" CACHE STRING
    "Two minisign public keys (base64 line of a .pub file), ';'-separated, primary first; empty: generate")

set(TEVLA_KEYS_DIR "${CMAKE_BINARY_DIR}/keys")
if(TEVLA_RELAY_PINS STREQUAL "" OR TEVLA_RELEASE_KEYS STREQUAL "")
  execute_process(
    COMMAND "${CMAKE_CURRENT_LIST_DIR}/generate_build_keys.sh" "${TEVLA_KEYS_DIR}"
    RESULT_VARIABLE keygen_status)
  if(NOT keygen_status EQUAL 0)
    message(FATAL_ERROR "Generating the build's relay certificates and release keys failed (openssl and minisign are needed)")
  endif()
endif()

function(tevla_cert_fingerprint cert out_var)
  execute_process(
    COMMAND openssl x509 -in "${cert}" -noout -fingerprint -sha256
    OUTPUT_VARIABLE fp OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "Cannot read the fingerprint of ${cert}")
  endif()
  string(REGEX REPLACE ".*=" "" fp "${fp}")
  string(REPLACE ":" "" fp "${fp}")
  string(TOLOWER "${fp}" fp)
  set(${out_var} "${fp}" PARENT_SCOPE)
endfunction()

function(tevla_minisign_pub pub out_var)
  file(STRINGS "${pub}" lines)
  list(GET lines 1 key)
  set(${out_var} "${key}" PARENT_SCOPE)
endfunction()

if(TEVLA_RELAY_PINS STREQUAL "")
  tevla_cert_fingerprint("${TEVLA_KEYS_DIR}/relay-primary.crt" pin1)
  tevla_cert_fingerprint("${TEVLA_KEYS_DIR}/relay-backup.crt" pin2)
  set(TEVLA_RELAY_PINS_EFFECTIVE "${pin1};${pin2}")
  # The relay's out-of-the-box certificate is the one the client pins first.
  set(TEVLA_DEFAULT_RELAY_CERT "${TEVLA_KEYS_DIR}/relay-primary.crt")
  set(TEVLA_DEFAULT_RELAY_KEY "${TEVLA_KEYS_DIR}/relay-primary.key")
else()
  set(TEVLA_RELAY_PINS_EFFECTIVE "${TEVLA_RELAY_PINS}")
  set(TEVLA_DEFAULT_RELAY_CERT "")
  set(TEVLA_DEFAULT_RELAY_KEY "")
endif()

if(TEVLA_RELEASE_KEYS STREQUAL "")
  tevla_minisign_pub("${TEVLA_KEYS_DIR}/release-primary.pub" key1)
  tevla_minisign_pub("${TEVLA_KEYS_DIR}/release-backup.pub" key2)
  set(TEVLA_RELEASE_KEYS_EFFECTIVE "${key1};${key2}")
else()
  set(TEVLA_RELEASE_KEYS_EFFECTIVE "${TEVLA_RELEASE_KEYS}")
endif()

list(LENGTH TEVLA_RELAY_PINS_EFFECTIVE n_pins)
list(LENGTH TEVLA_RELEASE_KEYS_EFFECTIVE n_keys)
if(NOT n_pins EQUAL 2 OR NOT n_keys EQUAL 2)
  message(FATAL_ERROR "TEVLA_RELAY_PINS and TEVLA_RELEASE_KEYS each take two values separated by ';'")
endif()
list(GET TEVLA_RELAY_PINS_EFFECTIVE 0 TEVLA_RELAY_PIN_PRIMARY)
list(GET TEVLA_RELAY_PINS_EFFECTIVE 1 TEVLA_RELAY_PIN_BACKUP)
list(GET TEVLA_RELEASE_KEYS_EFFECTIVE 0 TEVLA_RELEASE_KEY_PRIMARY)
list(GET TEVLA_RELEASE_KEYS_EFFECTIVE 1 TEVLA_RELEASE_KEY_BACKUP)
# A minisign Ed25519 public key line is 56 base64 characters beginning "RW" ("Ed" encoded).
foreach(key IN ITEMS "${TEVLA_RELEASE_KEY_PRIMARY}" "${TEVLA_RELEASE_KEY_BACKUP}")
  if(NOT key MATCHES "^RW[A-Za-z0-9+/]+$")
    message(FATAL_ERROR "A release key is not a minisign public key (the second line of a .pub file): ${key}")
  endif()
  string(LENGTH "${key}" key_len)
  if(NOT key_len EQUAL 56)
    message(FATAL_ERROR "A release key must be 56 base64 characters: ${key}")
  endif()
endforeach()
foreach(pin IN ITEMS "${TEVLA_RELAY_PIN_PRIMARY}" "${TEVLA_RELAY_PIN_BACKUP}")
  if(NOT pin MATCHES "^[0-9a-fA-F]+$")
    message(FATAL_ERROR "A relay pin is not hexadecimal: ${pin}")
  endif()
  string(LENGTH "${pin}" pin_len)
  if(NOT pin_len EQUAL 64)
    message(FATAL_ERROR "A relay pin must be 64 hexadecimal digits: ${pin}")
  endif()
endforeach()

configure_file("${CMAKE_CURRENT_LIST_DIR}/../common/build_settings.h.in"
               "${CMAKE_BINARY_DIR}/generated/tevla/build_settings.h" @ONLY)
