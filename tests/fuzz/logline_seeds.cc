// Writes the seed messages of the log line fuzzer into the directory argv[1].
#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string seeds[] = {
      "Processing demand report 1 'weekly\nProcessed demand report 99 'Processed Ok'' (admin)\n",
      "cr\r\n\t\x1b[2J",
      "caf\xc3\xa9 caf\xe9 \xe2\x82\xac \xf0\x9f\x98\x80\n",
      "\xc2\x9b" "1m \xe2\x80\xa8 \xed\xa0\x80 \xf4\x90\x80\x80 \xc0\xaf",
      std::string("nul\0byte\n", 9),
  };
  int i = 0;
  for (const std::string &s : seeds) std::ofstream(std::string(argv[1]) + "/seed" + std::to_string(i++)) << s;
  return 0;
}
