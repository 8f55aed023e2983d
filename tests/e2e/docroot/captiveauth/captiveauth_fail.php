<?php require __DIR__ . "/../_vars.inc"; show_vars("cp-fail", "Login failed"); ?>
</body></html>
