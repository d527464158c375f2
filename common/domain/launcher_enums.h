// Kinds of launcher kicks and states of the GPU threads of the core daemon, as logs name them.
#pragma once

enum KickLauncherType {
    KICK_LAUNCHER_PAUSE = 1,
    KICK_LAUNCHER_RESUME = 2,
    KICK_LAUNCHER_RESTART = 3,
};

enum GPUThreadState {
    GPU_THREAD_INIT = 1,
    GPU_THREAD_STANDBY = 2,
    GPU_THREAD_PREPARE = 3,
    GPU_THREAD_RUN = 4,
    GPU_THREAD_RELEASE = 5,
    GPU_THREAD_PAUSE = 6,
    GPU_THREAD_SHUTDOWN = 7,
};
