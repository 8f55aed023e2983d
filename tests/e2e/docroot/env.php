<?php require __DIR__ . "/_vars.inc"; show_vars("env", "Environment"); ?>
</body></html>
