# kernel_cxx_flags: the flags kernel code is compiled with on the cpu back end, which this
# project's build gives every C++ source, the runtime passes on to what links it, and cucc uses.
include_guard(GLOBAL)

option(CPU_RUNTIME_NATIVE "Optimise the cpu back end for this machine's processor (-march=native)" OFF)

# Floating-point contraction is off everywhere, so a multiply followed by an add rounds twice on
# every machine and back end and results do not depend on the processor. Math functions need not
# set errno (device code never does), so a square root stays one instruction that the vectoriser
# can use. A frame larger than a page is probed page by page, so a kernel that overflows its stack
# faults at the stack's guard, where the runtime catches it, instead of writing over whatever
# memory lies below.
set(kernel_cxx_flags -ffp-contract=off -fno-math-errno -fstack-clash-protection)
# The executor's thread loop tests, after each kernel thread, whether a barrier took the block
# over; for a kernel that calls none the test never changes, and the compiler moves it out of the
# loop by making two copies of it, one of which it vectorises. It does that only for loops smaller
# than a limit that the blend's loop already passes, so the limit is raised.
if(NOT GPU_BACKEND STREQUAL "cuda" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND kernel_cxx_flags --param=max-unswitch-insns=2000)
endif()
if(CPU_RUNTIME_NATIVE)
  list(APPEND kernel_cxx_flags -march=native)
endif()

# Clang does not split the loop at a kernel's bounds check as GCC does, and would vectorise it
# only by masking each access, which it declines: its pass plugin (plugin/kernel_loops.cpp) does
# the split. It is built against the LLVM of the compiler's own version, at configure time, so
# that it exists before anything is compiled with it; kernel_loops_plugin is its path, empty where
# there is none.
set(kernel_loops_plugin "")
if(NOT GPU_BACKEND STREQUAL "cuda" AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  string(REGEX MATCH "^([0-9]+)\\.[0-9]+" clang_version "${CMAKE_CXX_COMPILER_VERSION}")
  set(clang_major ${CMAKE_MATCH_1})
  set(plugin_source ${CMAKE_CURRENT_LIST_DIR}/../plugin)
  set(plugin_folder ${CMAKE_CURRENT_BINARY_DIR}/kernel_loops_plugin)
  # Named after its source, so that the flag that loads it changes when the source does and
  # the build compiles the kernel code again with the new plugin.
  file(MD5 ${plugin_source}/kernel_loops.cpp plugin_hash)
  string(SUBSTRING ${plugin_hash} 0 12 plugin_hash)
  set(plugin_name kernel_loops_${plugin_hash})
  # A build of its own (the project's languages would not do for LLVM's package, which needs C).
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${plugin_source} -B ${plugin_folder}
                          -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER} -DCLANG_VERSION=${clang_version}
                          -DPLUGIN_NAME=${plugin_name}
                          -DCMAKE_BUILD_TYPE=Release -DCMAKE_LIBRARY_OUTPUT_DIRECTORY=${plugin_folder}
                  RESULT_VARIABLE plugin_status OUTPUT_VARIABLE plugin_log ERROR_VARIABLE plugin_log)
  if(plugin_status EQUAL 0)
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${plugin_folder}
                    RESULT_VARIABLE plugin_status OUTPUT_VARIABLE plugin_log ERROR_VARIABLE plugin_log)
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${plugin_source}/CMakeLists.txt
                                                                  ${plugin_source}/kernel_loops.cpp)
  set(plugin ${plugin_folder}/${CMAKE_SHARED_MODULE_PREFIX}${plugin_name}${CMAKE_SHARED_MODULE_SUFFIX})
  if(plugin_status EQUAL 0 AND EXISTS ${plugin})
    set(kernel_loops_plugin ${plugin})
    list(APPEND kernel_cxx_flags -fpass-plugin=${kernel_loops_plugin})
  elseif(NOT plugin_status EQUAL 0)
    message(WARNING "Clang's pass plugin (plugin/kernel_loops.cpp) did not build, so kernel loops "
                    "are built without it, and slower:\n${plugin_log}")
  else()
    message(STATUS "Kernel loops are built without Clang's pass plugin, and slower: it needs LLVM "
                   "${clang_version}'s development files (Debian: apt-get install llvm-${clang_major}-dev)")
  endif()
endif()

# kernel_access_options: kernel code that tells the checking mode of each access it makes
# (src/access.h). GCC instruments every load, store and atomic function for its thread sanitizer,
# and the runtime supplies the functions that the instrumented code calls (src/access_hooks.cpp).
# Instrumented code cannot be inlined into code that is not, so a kernel source is instrumented
# whole, its unchecked launches too. Not with a sanitizer's own build, whose library supplies
# those functions; empty where the build cannot record.
set(kernel_access_options "")
if(NOT GPU_BACKEND STREQUAL "cuda" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT SANITIZE)
  set(kernel_access_options -fsanitize=thread --param=tsan-instrument-func-entry-exit=0 -Wno-tsan
      -DCPU_RUNTIME_RECORDED_ACCESSES)
endif()
