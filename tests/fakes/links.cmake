# The fake agent answers as whichever agent it is called: one program, three
# names on PATH.
foreach(agent claude codex grok)
  add_custom_command(TARGET fake_agent POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E create_symlink fake_agent ${FAKES_BIN}/${agent}
    VERBATIM)
endforeach()
