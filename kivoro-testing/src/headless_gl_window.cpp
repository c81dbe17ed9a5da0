// The headless context on Windows, which has no EGL: an OpenGL 4.5 core
// context of a hidden SDL window (WGL), never shown, drawn through the
// offscreen target like the EGL one.
#include <SDL.h>

#include "kivoro/testing/headless_gl.hpp"

namespace kivoro::app {

std::variant<std::unique_ptr<HeadlessGl>, std::string> HeadlessGl::create() {
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return std::string("No video driver: ") + SDL_GetError();
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 4);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 5);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_Window* window = SDL_CreateWindow("headless", 0, 0, 16, 16, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    if (!window) {
        std::string why = std::string("No hidden GL window: ") + SDL_GetError();
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        return why;
    }
    SDL_GLContext context = SDL_GL_CreateContext(window);
    if (!context) {
        SDL_DestroyWindow(window);
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        return std::string("No OpenGL 4.5 core context could be created.");
    }
    std::unique_ptr<HeadlessGl> gl(new HeadlessGl());
    gl->display_ = window;
    gl->context_ = context;
    return gl;
}

HeadlessGl::~HeadlessGl() {
    SDL_GL_MakeCurrent(static_cast<SDL_Window*>(display_), nullptr);
    SDL_GL_DeleteContext(context_);
    SDL_DestroyWindow(static_cast<SDL_Window*>(display_));
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

}  // namespace kivoro::app
