import "./styles.css";

import { start_app } from "./startup";

void start_app();
