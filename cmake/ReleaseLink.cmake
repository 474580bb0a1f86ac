# The one place that says how a shipped program is linked. The agent, the tools and the
# benchmark floors that stand for the agent's start-up all link this way.
#
# gamedetect_link_as_release(target): on Windows the release (MinSizeRel) .exe goes without its
# symbol table, two thirds of its size; static linking there is the toolchain's
# (cmake/mingw-w64.cmake). On Linux the program is static too: with no shared libraries to map
# and relocate, start-up takes about a third less time and resident memory about half as much.
# Sanitized builds (the fuzz build is one) link dynamically, as their runtimes need.
function(gamedetect_link_as_release target)
  if(WIN32)
    target_link_options(${target} PRIVATE $<$<CONFIG:MinSizeRel>:-s>)
  elseif(NOT GAMEDETECT_SANITIZE AND NOT GAMEDETECT_FUZZ)
    target_link_options(${target} PRIVATE -static)
  endif()
endfunction()
