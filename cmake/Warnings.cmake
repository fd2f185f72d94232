# Warnings for our own targets only; third-party headers stay quiet.
function(escgp_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wconversion -Wno-sign-conversion)
endfunction()
