// Stands in for Microsoft Edge under Wine, which has none: started as Velqora starts its window
// ("--app=file:///.../abrir-velqora.html"), it copies the launch address out of that launch file
// into "launched.txt" beside itself (as "Velqora: <address>"), so that the page can be fetched
// from outside, and then stays until it is ended, as a browser window would.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::wstring wide(const std::string& s) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

std::string narrow(const std::wstring& s) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// "file:///C:/a%20b/x.html" -> "C:\a b\x.html"
std::string file_path(const std::string& url) {
    const std::string prefix = "file:///";
    if (url.compare(0, prefix.size(), prefix) != 0) return {};
    std::string out;
    for (std::size_t i = prefix.size(); i < url.size(); ++i) {
        if (url[i] == '%' && i + 2 < url.size()) {
            out += static_cast<char>(std::stoi(url.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += url[i] == '/' ? '\\' : url[i];
        }
    }
    return out;
}

std::string read_all(const std::string& path) {
    std::string out;
    FILE* f = _wfopen(wide(path).c_str(), L"rb");
    if (!f) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::string launch;
    for (int i = 1; argv && i < argc; ++i) {
        const std::string a = narrow(argv[i]);
        if (a.rfind("--app=", 0) == 0) launch = a.substr(6);
    }
    const std::string page = read_all(file_path(launch));
    // The launch file's one statement: location.replace("http://127.0.0.1:<port>/launch?code=...").
    const auto start = page.find("\"http://127.0.0.1:");
    const auto end = start == std::string::npos ? std::string::npos : page.find('"', start + 1);
    if (end == std::string::npos) return 3;
    wchar_t self[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring beside(self, n);
    beside = beside.substr(0, beside.find_last_of(L'\\') + 1) + L"launched.txt";
    FILE* out = _wfopen(beside.c_str(), L"wb");
    if (!out) return 4;
    // In the line form the smoke scripts read (cmake/launch-page.sh).
    const std::string address = "Velqora: " + page.substr(start + 1, end - start - 1) + "\n";
    std::fwrite(address.data(), 1, address.size(), out);
    std::fclose(out);
    for (;;) Sleep(1000);
}
