// alphabet: write the Latin alphabet in alternating case,
// "aAbBcCdDeEfFgGhHiIjJkKlLmMnNoOpPqQrRsStTuUvVwWxXyYzZ", to standard output
// with no line terminator. Arguments, input and environment are ignored.
// Exit status is 0, or 1 with a message on standard error if the output
// could not be written.

#include <cerrno>
#include <cstring>
#include <iostream>

int main()
{
    char sir[256];
    int i = 0;
    int j;

    // Letters are computed from their codes, so the output is the same
    // whatever the locale.
    for (j = 0; j <= 25; j++) {
        sir[i] = static_cast<char>('a' + j);
        sir[i + 1] = static_cast<char>('A' + j);
        i += 2;
    }
    sir[i] = '\0';

    for (i = 0; sir[i] != '\0'; i++)
        std::cout << sir[i];

    // Flush now: the flush at exit comes too late to change the exit status,
    // and a script must not believe the alphabet was written when it was not.
    std::cout.flush();
    if (!std::cout) {
        std::cerr << "alphabet: write error: " << std::strerror(errno) << '\n';
        return 1;
    }
    return 0;
}
