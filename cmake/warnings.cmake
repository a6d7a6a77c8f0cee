# Warning flags, in one place. VESSA_WERROR turns them into errors (CI).
function(vessa_set_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wconversion -Wshadow -Wold-style-cast -Wswitch)
  if(VESSA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
