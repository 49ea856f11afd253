"""Makes the development venv see this checkout: a .pth entry and the ov-anpr script."""
import os
import sys
import sysconfig
from pathlib import Path

root = Path(__file__).resolve().parent.parent
site = Path(sysconfig.get_paths()["purelib"])
(site / "orvane_anpr_dev.pth").write_text(str(root) + "\n")

script = Path(sys.prefix) / "bin" / "ov-anpr"
text = (
    f"#!{sys.executable}\n"
    "import sys\n"
    "from orvane_anpr.orvane_anpr_cli import main\n"
    "sys.exit(main())\n"
)
if not script.exists() or script.read_text() != text:
    script.write_text(text)
    os.chmod(script, 0o755)
