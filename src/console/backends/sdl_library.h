// SDL2 loaded at run time, the first time a window is asked for: the headless
// and terminal front ends then start without mapping SDL and the dozens of
// display and audio libraries below it. Only the entry points the window uses.
#pragma once

#include <SDL.h>
#include <SDL_syswm.h>

namespace tirvanox {

// X(name) for every SDL function the window backend calls.
#define TIRVANOX_SDL_FUNCTIONS(X)                                                                                  \
  X(SDL_ClearQueuedAudio)                                                                                          \
  X(SDL_CloseAudioDevice)                                                                                          \
  X(SDL_CreateRenderer)                                                                                            \
  X(SDL_CreateTexture)                                                                                             \
  X(SDL_CreateWindow)                                                                                              \
  X(SDL_DestroyRenderer)                                                                                           \
  X(SDL_DestroyTexture)                                                                                            \
  X(SDL_DestroyWindow)                                                                                             \
  X(SDL_free)                                                                                                        \
  X(SDL_GetClipboardText)                                                                                            \
  X(SDL_GetCurrentVideoDriver)                                                                                     \
  X(SDL_GetDisplayBounds)                                                                                            \
  X(SDL_GetDisplayUsableBounds)                                                                                    \
  X(SDL_GetError)                                                                                                  \
  X(SDL_GetPrimarySelectionText)                                                                                     \
  X(SDL_GetRendererOutputSize)                                                                                     \
  X(SDL_GetTicks64)                                                                                                \
  X(SDL_GetWindowDisplayIndex)                                                                                       \
  X(SDL_GetWindowFlags)                                                                                            \
  X(SDL_GetWindowPosition)                                                                                           \
  X(SDL_GetWindowSize)                                                                                               \
  X(SDL_GetWindowWMInfo)                                                                                             \
  X(SDL_HideWindow)                                                                                                \
  X(SDL_Init)                                                                                                      \
  X(SDL_InitSubSystem)                                                                                             \
  X(SDL_LockTexture)                                                                                               \
  X(SDL_OpenAudioDevice)                                                                                           \
  X(SDL_PauseAudioDevice)                                                                                          \
  X(SDL_PollEvent)                                                                                                 \
  X(SDL_QueueAudio)                                                                                                \
  X(SDL_Quit)                                                                                                      \
  X(SDL_RenderClear)                                                                                               \
  X(SDL_RenderCopy)                                                                                                \
  X(SDL_RenderFillRect)                                                                                            \
  X(SDL_RenderPresent)                                                                                             \
  X(SDL_SetHint)                                                                                                   \
  X(SDL_SetRenderDrawBlendMode)                                                                                    \
  X(SDL_SetRenderDrawColor)                                                                                        \
  X(SDL_SetTextureScaleMode)                                                                                         \
  X(SDL_SetWindowFullscreen)                                                                                       \
  X(SDL_SetWindowMinimumSize)                                                                                      \
  X(SDL_SetWindowPosition)                                                                                           \
  X(SDL_SetWindowSize)                                                                                               \
  X(SDL_SetWindowTitle)                                                                                            \
  X(SDL_ShowWindow)                                                                                                \
  X(SDL_StartTextInput)                                                                                            \
  X(SDL_UnlockTexture)                                                                                             \
  X(SDL_WaitEventTimeout)

// A table of function pointers, a member for each name in the list above, through which SDL can be
// called without linking against it. load() in sdl_library.cpp fills a local copy, looking up the
// names one by one with dlsym, and returns it only when the whole list has been found; a missing
// name throws instead. A reference obtained from sdl_library() therefore has no null entries, and
// callers need no check before a call. A default-constructed SdlLibrary is different: its pointers
// are all null until something fills them. The pointers stay usable because load() does not close
// the handle once the lookups have succeeded.
struct SdlLibrary {
// For SDL_GetTicks64 this gives "decltype(&::SDL_GetTicks64) SDL_GetTicks64 = nullptr;", a pointer
// with the exact signature that SDL's header declares, so wrong arguments are still caught at
// compile time. The operand of decltype is not evaluated, so naming the function here creates no
// reference for the linker to resolve. The leading :: is needed because the member has the same
// name as the function: it makes the type come from the global declaration, where an unqualified
// name would change its meaning inside the struct. A listed name must therefore be a function
// declared by one of the two SDL headers included above.
#define TIRVANOX_SDL_MEMBER(name) decltype(&::name) name = nullptr;
  // Declares the members by running the list through the macro just defined; load() runs the same
  // list through its own macro, which turns each name into both a member and the string given to
  // dlsym. To use another SDL function, add one X line to the list and both places follow. Order
  // does not matter, since lookup goes by name, but a name listed twice would declare the same
  // member twice and fail to compile. An added name also becomes a requirement for opening a
  // window at all: a library without it makes load() throw, even if the function would seldom be
  // called.
  TIRVANOX_SDL_FUNCTIONS(TIRVANOX_SDL_MEMBER)
#undef TIRVANOX_SDL_MEMBER
};

// The library, loaded on the first call and kept for the life of the process.
// Throws std::runtime_error with a one-line reason when it cannot be loaded
// or lacks one of the functions (an SDL2 older than the program needs).
const SdlLibrary& sdl_library();

}  // namespace tirvanox
