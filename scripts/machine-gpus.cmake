# Prints how many GPUs a simulated machine's description lists (cmake -D gpu_file=FILE -P this), or
# why it cannot tell. scripts/run reads it before installing or building; CMake's JSON parser takes
# the file in any layout, as the stand-ins' parser does.
file(READ "${gpu_file}" text)
string(JSON type ERROR_VARIABLE why TYPE "${text}" gpus)
if(NOT why AND NOT type STREQUAL "ARRAY")
  set(why "\"gpus\" is not a list")
endif()
if(NOT why)
  string(JSON count LENGTH "${text}" gpus)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${count}")
else()
  string(REGEX REPLACE "[ \n]+" " " why "${why}")
  string(STRIP "${why}" why)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${why}")
endif()
