# Homebrew formula for tovira-cli. Until a release is tagged it builds the
# main branch: put it in a tap of your own and install with --HEAD:
#
#   brew tap-new "$USER/tovira"
#   cp packaging/homebrew/tovira-cli.rb "$(brew --repository "$USER/tovira")/Formula/"
#   brew install --HEAD "$USER/tovira/tovira-cli"
#
# A release adds its `url` and `sha256` lines above `head`.
class ToviraCli < Formula
  desc "Manage a Nintendo Switch SD card over USB"
  homepage "https://github.com/tovira-project/tovira-cli"
  license "MIT"
  head "https://github.com/tovira-project/tovira-cli.git", branch: "main"

  depends_on "cmake" => :build
  depends_on "pkg-config" => :build
  depends_on "libusb"

  def install
    system "cmake", "-S", ".", "-B", "build", "-DTOVIRA_BUILD_TESTS=OFF", *std_cmake_args
    system "cmake", "--build", "build"
    system "cmake", "--install", "build"
  end

  test do
    # The usage text needs no console and makes no USB access.
    assert_match "用法: tovira-cli", shell_output("#{bin}/tovira-cli --help")
  end
end
