<?php require __DIR__ . "/_vars.inc"; show_vars("quarn-auth", "quarn-auth"); ?>
</body></html>
