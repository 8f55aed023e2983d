<?php require __DIR__ . "/../_vars.inc"; show_vars("cp-held", "Held"); ?>
</body></html>
