# Warning flags shared by every target of the project.
set(TARVO_WARNINGS -Wall -Wextra -Wnon-virtual-dtor -Woverloaded-virtual -Werror=format-security)
if(TARVO_WERROR)
  list(APPEND TARVO_WARNINGS -Werror)
endif()

function(tarvo_target_defaults target)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${TARVO_WARNINGS}>)
endfunction()
