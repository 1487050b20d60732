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

    // Each letter is computed from the code of 'a' or 'A', which relies on
    // a to z being contiguous codes, as they are in ASCII.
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
        // Taken before anything else is written, which could change errno.
        int err = errno;
        std::cerr << "alphabet: write error: " << std::strerror(err) << '\n';
        return 1;
    }
    return 0;
}
