// Holds the test programs' shared precompiled header; does nothing.
int main() {
  return 0;
}
