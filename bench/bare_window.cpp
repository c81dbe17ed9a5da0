// The start benchmark's floor: a bare SDL2 + OpenGL 4.5 window, started as
// the program is, that clears and shows one frame, says "first frame drawn"
// on standard error and quits. It links SDL2 alone (GL through SDL's loader)
// and nothing of ours, so its start is what any such window costs here.
#include <SDL.h>
#include <SDL_opengl.h>

#include <cstdio>

int main(int, char**) {
    if (SDL_Init(SDL_INIT_VIDEO) != 0) return 1;
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 4);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 5);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_Window* w = SDL_CreateWindow("bare", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 1360, 860,
                                     SDL_WINDOW_OPENGL | SDL_WINDOW_ALLOW_HIGHDPI);
    if (!w) return 1;
    SDL_GLContext gl = SDL_GL_CreateContext(w);
    if (!gl) return 1;
    using Clear = void(APIENTRY*)(GLbitfield);
    using ClearColor = void(APIENTRY*)(GLfloat, GLfloat, GLfloat, GLfloat);
    using Finish = void(APIENTRY*)();
    auto clear = reinterpret_cast<Clear>(SDL_GL_GetProcAddress("glClear"));
    auto clear_color = reinterpret_cast<ClearColor>(SDL_GL_GetProcAddress("glClearColor"));
    auto finish = reinterpret_cast<Finish>(SDL_GL_GetProcAddress("glFinish"));
    if (!clear || !clear_color || !finish) return 1;
    clear_color(0.1f, 0.1f, 0.12f, 1.0f);
    clear(GL_COLOR_BUFFER_BIT);
    SDL_GL_SwapWindow(w);
    finish();
    std::fprintf(stderr, "first frame drawn\n");
    std::fflush(stderr);
    SDL_GL_DeleteContext(gl);
    SDL_DestroyWindow(w);
    SDL_Quit();
    return 0;
}
