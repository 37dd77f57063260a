// Entry of the Parcelry service.
#include <cstdio>

int main() {
  std::fprintf(stderr, "parcelry: the server is not built yet\n");
  return 1;
}
