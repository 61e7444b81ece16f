# Building kernel programs: add_gpu_program, add_gpu_kernels and the translation of kernel sources
# beneath them. This project's build, add_subdirectory(cpu_runtime) and the installed package
# (find_package(cpu_runtime)) all define them from this file. Kernel programs link
# GPU_PROGRAM_LIBRARY where it is set (this project sets gpu_conventions, for either back end), and
# otherwise cpu_runtime::conventions: the runtime and gpu_conventions.h.
include_guard(GLOBAL)

# Kernel sources (.cu) go to nvcc under the cuda back end. Under the cpu back end the build
# translates each one (cpu_runtime/tools/translate.cpp: triple-chevron launches, extern __shared__,
# __device__ and __constant__ variables) into a C++ file of the build tree, which keeps the
# source's name and lines for messages, and compiles that instead; the source stays as written.
# Quoted includes are looked up beside the source, as they would be in it; a cross build runs the
# translation under its emulator. A build with UBSan
# gives kernel sources the options in kernel_sanitizer_options (this project's CMakeLists.txt).
# With CPU_RUNTIME_RECORD_ACCESSES they are built to record their accesses for the checking mode,
# with the options that the runtime was built to take (kernel_flags.cmake), and their programs
# are checked unless CPU_RUNTIME_CHECK says otherwise.
option(CPU_RUNTIME_RECORD_ACCESSES
       "Build every kernel source to record its accesses, and check its programs by default (CPU_RUNTIME_CHECK=off: not; slower unchecked)" OFF)
function(compile_kernel_sources_as_cxx)
  if(GPU_BACKEND STREQUAL "cuda")
    return()
  endif()
  set(recording "")
  if(CPU_RUNTIME_RECORD_ACCESSES)
    get_property(recording GLOBAL PROPERTY CPU_RUNTIME_ACCESS_OPTIONS)
    if(NOT recording)
      message(FATAL_ERROR "CPU_RUNTIME_RECORD_ACCESSES needs the runtime built by GCC without SANITIZE")
    endif()
    list(APPEND recording -DCPU_RUNTIME_CHECKED_PROGRAM)
  endif()
  get_property(translated_here DIRECTORY PROPERTY CPU_RUNTIME_TRANSLATED)
  foreach(source IN LISTS ARGN)
    if(NOT source MATCHES "\\.cu$")
      continue()
    endif()
    get_filename_component(path "${source}" ABSOLUTE)
    if(path IN_LIST translated_here)
      continue()
    endif()
    file(RELATIVE_PATH relative "${CMAKE_CURRENT_SOURCE_DIR}" "${path}")
    string(REPLACE "../" "up/" relative "${relative}")
    set(translated "${CMAKE_CURRENT_BINARY_DIR}/translated/${relative}.cpp")
    add_custom_command(OUTPUT "${translated}"
                       COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:cpu_runtime::translate>
                               "${path}" "${translated}"
                       DEPENDS "${path}" cpu_runtime::translate
                       COMMENT "Translating ${relative}" VERBATIM)
    get_filename_component(directory "${path}" DIRECTORY)
    set(options -iquote "${directory}" ${kernel_sanitizer_options} ${recording})
    set_source_files_properties("${translated}" PROPERTIES COMPILE_OPTIONS "${options}")
    set_source_files_properties("${source}" PROPERTIES HEADER_FILE_ONLY ON)
    set_property(SOURCE "${source}" PROPERTY CPU_RUNTIME_TRANSLATION "${translated}")
    list(APPEND translated_here "${path}")
  endforeach()
  set_property(DIRECTORY PROPERTY CPU_RUNTIME_TRANSLATED "${translated_here}")
  # The targets that list the sources are made after this call: once the directory is read, each
  # gets the translations of the sources it lists.
  get_property(deferred DIRECTORY PROPERTY CPU_RUNTIME_TRANSLATION_DEFERRED)
  if(NOT deferred)
    set_property(DIRECTORY PROPERTY CPU_RUNTIME_TRANSLATION_DEFERRED ON)
    cmake_language(DEFER CALL add_kernel_translations)
  endif()
endfunction()

function(add_kernel_translations)
  get_property(targets DIRECTORY PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(sources ${target} SOURCES)
    if(NOT sources)
      continue()
    endif()
    foreach(source IN LISTS sources)
      get_property(translated SOURCE "${source}" PROPERTY CPU_RUNTIME_TRANSLATION)
      if(translated)
        target_sources(${target} PRIVATE "${translated}")
      endif()
    endforeach()
  endforeach()
endfunction()

function(gpu_program_library out)
  set(library cpu_runtime::conventions)
  if(GPU_PROGRAM_LIBRARY)
    set(library ${GPU_PROGRAM_LIBRARY})
  endif()
  set(${out} ${library} PARENT_SCOPE)
endfunction()

# add_gpu_kernels(TARGET SOURCES...): a program's kernels and launchers, which its tests link too.
function(add_gpu_kernels target)
  compile_kernel_sources_as_cxx(${ARGN})
  add_library(${target} STATIC ${ARGN})
  gpu_program_library(library)
  target_link_libraries(${target} PUBLIC ${library})
endfunction()

# add_gpu_program(NAME SOURCES...): one program.
function(add_gpu_program name)
  compile_kernel_sources_as_cxx(${ARGN})
  add_executable(${name} ${ARGN})
  gpu_program_library(library)
  target_link_libraries(${name} PRIVATE ${library})
endfunction()
