# Built-in constants that act as secrets or hosts. They are build settings so
# a release can set its own values; both programs compile the same ones.
set(PELNARA_KEY_SALT "pelnara-studio-bridge-salt-v01" CACHE STRING "Salt of the machine-bound key (30 ASCII characters)")
set(PELNARA_FALLBACK_MACHINE_ID "pelnara-fallback-machine-0001" CACHE STRING "Machine identifier used when none can be read (29 ASCII characters)")
set(PELNARA_SCRAMBLE_KEY "pelnara-token-scramble1" CACHE STRING "Key of the in-memory token scrambling (23 ASCII characters)")
set(PELNARA_CLOUD_URL "https://cloud.pelnara.studio" CACHE STRING "Cloud service host (scheme included, no trailing slash)")
set(PELNARA_STORAGE_URL "https://storage.pelnara.studio" CACHE STRING "Object storage host (scheme included, no trailing slash)")
set(PELNARA_CHECKOUT_CONSTANT "480317926554" CACHE STRING "Constant of the checkout token, as the cloud's checkout page expects it (12 decimal digits)")
# Verifies every downloaded update package: Base64 of a minisign public-key
# file (its comment line and key line). Its secret half signs releases and is
# never kept in the repository.
set(PELNARA_UPDATER_PUBKEY "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRkUxQUEyOTIwRkMwMEQzOQpSV1E1RGNBUGtxSWEvb3Zyb2IrYXVKeW5PQzVXZ0ZleVA0QUFnY1BGbE5pcU1ueThveTBNdXl3UAo=" CACHE STRING "Updater public key (Base64 of a minisign public-key file)")

function(pelnara_check_length name expected)
  string(LENGTH "${${name}}" len)
  if(NOT len EQUAL expected)
    message(FATAL_ERROR "${name} must be ${expected} characters long (it is ${len})")
  endif()
  if(NOT "${${name}}" MATCHES "^[ -~]+$" OR "${${name}}" MATCHES "[\"\\]")
    message(FATAL_ERROR "${name} must be printable ASCII without quotes or backslashes")
  endif()
endfunction()
pelnara_check_length(PELNARA_KEY_SALT 30)
pelnara_check_length(PELNARA_FALLBACK_MACHINE_ID 29)
pelnara_check_length(PELNARA_SCRAMBLE_KEY 23)
pelnara_check_length(PELNARA_CHECKOUT_CONSTANT 12)
if(NOT PELNARA_CHECKOUT_CONSTANT MATCHES "^[0-9]+$")
  message(FATAL_ERROR "PELNARA_CHECKOUT_CONSTANT must be 12 decimal digits")
endif()
if(NOT PELNARA_UPDATER_PUBKEY MATCHES "^[A-Za-z0-9+/]+=*$")
  message(FATAL_ERROR "PELNARA_UPDATER_PUBKEY must be Base64 text")
endif()

set(PELNARA_GENERATED_INCLUDE ${CMAKE_BINARY_DIR}/generated/include)
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.hpp.in
               ${PELNARA_GENERATED_INCLUDE}/pelnara/build_settings.hpp @ONLY)
