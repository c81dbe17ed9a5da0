// The open benchmark's upload floor: a hidden SDL2 + OpenGL 4.5 window whose
// shared context, on a thread of its own, makes buffers of BYTES in all in
// 256 MiB slices, maps, fills and unmaps each, then waits for GL to finish.
// Prints "upload BYTES bytes in MS ms" on standard output; on a failure a
// line on standard error and exit 1. Links SDL2 alone and nothing of ours.
// Usage: kivoro-bare-upload BYTES
#include <SDL.h>
#include <SDL_opengl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t kSliceBytes = uint64_t{256} << 20;

using GetError = GLenum(APIENTRY*)();
using Finish = void(APIENTRY*)();

struct Gl {
    PFNGLCREATEBUFFERSPROC create_buffers = nullptr;
    PFNGLNAMEDBUFFERSTORAGEPROC buffer_storage = nullptr;
    PFNGLMAPNAMEDBUFFERRANGEPROC map_range = nullptr;
    PFNGLUNMAPNAMEDBUFFERPROC unmap = nullptr;
    PFNGLDELETEBUFFERSPROC delete_buffers = nullptr;
    GetError get_error = nullptr;
    Finish finish = nullptr;
};

template <typename F>
bool load(F& f, const char* name) {
    f = reinterpret_cast<F>(SDL_GL_GetProcAddress(name));
    return f != nullptr;
}

bool load_all(Gl& gl) {
    return load(gl.create_buffers, "glCreateBuffers") && load(gl.buffer_storage, "glNamedBufferStorage") &&
           load(gl.map_range, "glMapNamedBufferRange") && load(gl.unmap, "glUnmapNamedBuffer") &&
           load(gl.delete_buffers, "glDeleteBuffers") && load(gl.get_error, "glGetError") &&
           load(gl.finish, "glFinish");
}

// Makes and fills buffers of `bytes` in all with the current context; the
// milliseconds from the first buffer to glFinish, or 0 with `error` set.
// The buffers made are left in `buffers` for the caller to free.
double upload(const Gl& gl, uint64_t bytes, std::vector<GLuint>& buffers, std::string& error) {
    const auto t0 = std::chrono::steady_clock::now();
    for (uint64_t done = 0; done < bytes;) {
        const uint64_t size = std::min(kSliceBytes, bytes - done);
        GLuint b = 0;
        gl.create_buffers(1, &b);
        if (!b) return error = "glCreateBuffers made no buffer", 0;
        buffers.push_back(b);
        gl.buffer_storage(b, static_cast<GLsizeiptr>(size), nullptr, GL_DYNAMIC_STORAGE_BIT | GL_MAP_WRITE_BIT);
        void* at = gl.map_range(b, 0, static_cast<GLsizeiptr>(size), GL_MAP_WRITE_BIT | GL_MAP_INVALIDATE_BUFFER_BIT);
        if (!at) return error = "glMapNamedBufferRange failed (GL error " + std::to_string(gl.get_error()) + ")", 0;
        std::memset(at, 0x5a, size);
        if (!gl.unmap(b)) return error = "glUnmapNamedBuffer lost the buffer's contents", 0;
        done += size;
    }
    gl.finish();
    const auto t1 = std::chrono::steady_clock::now();
    if (const GLenum e = gl.get_error(); e != GL_NO_ERROR) return error = "GL error " + std::to_string(e), 0;
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

int fail(const char* what, const std::string& why) {
    std::fprintf(stderr, "kivoro-bare-upload: %s: %s\n", what, why.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    char* end = nullptr;
    const unsigned long long bytes = argc == 2 ? std::strtoull(argv[1], &end, 10) : 0;
    if (argc != 2 || *end || bytes == 0) {
        std::fprintf(stderr, "usage: kivoro-bare-upload BYTES\n");
        return 1;
    }
    if (SDL_Init(SDL_INIT_VIDEO) != 0) return fail("SDL_Init", SDL_GetError());
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 4);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 5);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_Window* w = SDL_CreateWindow("bare upload", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 1360, 860,
                                     SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    if (!w) return fail("SDL_CreateWindow", SDL_GetError());
    SDL_GLContext main_gl = SDL_GL_CreateContext(w);
    if (!main_gl) return fail("the window's context", SDL_GetError());
    SDL_GL_SetAttribute(SDL_GL_SHARE_WITH_CURRENT_CONTEXT, 1);
    SDL_GLContext worker_gl = SDL_GL_CreateContext(w);
    if (!worker_gl) return fail("the shared context", SDL_GetError());
    SDL_GL_SetAttribute(SDL_GL_SHARE_WITH_CURRENT_CONTEXT, 0);
    if (SDL_GL_MakeCurrent(w, main_gl) != 0) return fail("SDL_GL_MakeCurrent", SDL_GetError());
    Gl gl;
    if (!load_all(gl)) return fail("SDL_GL_GetProcAddress", "a GL 4.5 function is missing");
    double ms = 0;
    std::string error;
    std::thread worker([&] {
        if (SDL_GL_MakeCurrent(w, worker_gl) != 0)
            return error = std::string("SDL_GL_MakeCurrent: ") + SDL_GetError(), void();
        std::vector<GLuint> buffers;
        ms = upload(gl, bytes, buffers, error);
        gl.delete_buffers(static_cast<GLsizei>(buffers.size()), buffers.data());
        gl.finish();
        SDL_GL_MakeCurrent(w, nullptr);
    });
    worker.join();
    if (!error.empty()) return fail("the upload", error);
    std::printf("upload %llu bytes in %.1f ms\n", bytes, ms);
    std::fflush(stdout);
    SDL_GL_DeleteContext(worker_gl);
    SDL_GL_DeleteContext(main_gl);
    SDL_DestroyWindow(w);
    SDL_Quit();
    return 0;
}
