# The shared C++ runtime of the cross compiler, beside kalo.exe and comp.dll
# in the build tree and in the package: Windows finds a DLL in the folder of
# the executable that loads it.
set(KALO_RUNTIME_DLLS libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
set(KALO_RUNTIME_DLL_PATHS)
foreach(dll ${KALO_RUNTIME_DLLS})
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                  OUTPUT_VARIABLE dll_path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${dll_path}" OR NOT EXISTS "${dll_path}")
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} does not know where ${dll} is")
  endif()
  # Without its debugging sections: libstdc++-6.dll shrinks from 23 MB to 4.
  set(copy ${CMAKE_BINARY_DIR}/bin/${dll})
  if(NOT EXISTS ${copy} OR ${dll_path} IS_NEWER_THAN ${copy})
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
    execute_process(COMMAND ${CMAKE_STRIP} --strip-debug -o ${copy} ${dll_path} RESULT_VARIABLE stripped)
    if(NOT stripped EQUAL 0)
      message(FATAL_ERROR "${CMAKE_STRIP} could not copy ${dll_path}")
    endif()
  endif()
  list(APPEND KALO_RUNTIME_DLL_PATHS ${copy})
endforeach()
install(FILES ${KALO_RUNTIME_DLL_PATHS} DESTINATION ${CMAKE_INSTALL_BINDIR})
